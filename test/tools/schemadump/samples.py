"""Sample messages for round trips between Python's protobuf runtime and schemadump: every
field set, each oneof member in turn."""
from google.protobuf import descriptor, text_format

WKT = {
    "google.protobuf.Timestamp": "seconds: 1700000000 nanos: 5000",
    "google.protobuf.Duration": "seconds: 90",
    "google.protobuf.FieldMask": 'paths: "name"',
    "google.protobuf.Int32Value": "value: -7",
    "google.protobuf.Empty": "",
}


def fill(msg, variant, depth):
    """Sets every field of `msg`: the variant-th member of each oneof (modulo its size), two
    elements per list, one entry per map, nested messages down to a depth."""
    d = msg.DESCRIPTOR
    if d.full_name in WKT:
        text_format.Parse(WKT[d.full_name], msg)
        return
    for f in d.fields:
        o = f.containing_oneof
        if o is not None and not (o.name.startswith("_") and len(o.fields) == 1):
            if o.fields[variant % len(o.fields)] is not f:
                continue
        is_map = (f.message_type is not None and f.message_type.GetOptions().map_entry)
        if is_map:
            entry_key, entry_value = f.message_type.fields_by_name["key"], \
                f.message_type.fields_by_name["value"]
            key = value_of(entry_key, 0)
            target = getattr(msg, f.name)
            if entry_value.message_type is not None:
                if depth > 0:
                    fill(target[key], variant, depth - 1)
                else:
                    target[key].SetInParent()
            else:
                target[key] = value_of(entry_value, 0)
        elif f.label == descriptor.FieldDescriptor.LABEL_REPEATED:
            for i in range(2):
                if f.message_type is not None:
                    item = getattr(msg, f.name).add()
                    if depth > 0:
                        fill(item, variant + i, depth - 1)
                else:
                    getattr(msg, f.name).append(value_of(f, i))
        elif f.message_type is not None:
            sub = getattr(msg, f.name)
            sub.SetInParent()
            if depth > 0:
                fill(sub, variant, depth - 1)
        else:
            setattr(msg, f.name, value_of(f, 0))


def value_of(f, i):
    t = descriptor.FieldDescriptor
    n = f.number + 100 * i
    if f.type == t.TYPE_ENUM:
        values = f.enum_type.values
        return values[(1 + i) % len(values)].number
    if f.type == t.TYPE_BOOL:
        return True
    if f.type == t.TYPE_STRING:
        return "s%d" % n
    if f.type == t.TYPE_BYTES:
        return b"b%d" % n
    if f.type in (t.TYPE_FLOAT, t.TYPE_DOUBLE):
        return n + 0.5
    if f.type in (t.TYPE_INT32, t.TYPE_INT64, t.TYPE_SINT32, t.TYPE_SINT64, t.TYPE_SFIXED32,
                  t.TYPE_SFIXED64):
        return -n
    return n


def all_messages(pool, path):
    """The messages of a file, nested ones included, map entries aside."""
    fd = pool.FindFileByName(path)
    out = []

    def walk(m):
        if not m.GetOptions().map_entry:
            out.append(m)
        for n in m.nested_types:
            walk(n)

    for m in fd.message_types_by_name.values():
        walk(m)
    return out
