// The metric schemas the program carries, in load order.
#include "pkg/client/metrics-ingest/schema/schema.h"

namespace client::metrics_ingest::schema {

// NewPopulatedSet walks this vector, so appending a document is enough to carry a new schema. The
// views point at string literals, which live as long as the program. Each name must stay unique,
// since a later document replaces an earlier one of the same name. Labels need to be unique only
// within a document: "Region" recurs across the AWS ones. Non-metric columns must omit metric_type
// even under a numeric key, as INT64_00 "Start Time" in oci_flow_log does. Where all ten INT64_
// keys are taken, as in aws_ec2_metrics, further metrics go under INT00 and up.
const std::vector<std::string_view> kCarriedSchemas = {
    R"yaml(name: snmp_device_metrics
app_proto: 12
display_name: "SNMP Device Metrics"
group_name: "Device Metrics"
full_data_only: true
custom_columns:
  STR00:
    label: "Error"
    is_metric: false
  STR01:
    label: "Component"
    is_metric: false
  INT64_00:
    label: "CPU"
    is_metric: true
    metric_type: avg
    is_count: false
  INT64_01:
    label: "Memory Total"
    is_metric: true
    metric_type: avg
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_02:
    label: "Memory Used"
    is_metric: true
    metric_type: avg
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_03:
    label: "Memory Free"
    is_metric: true
    metric_type: avg
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_04:
    label: "Memory Utilization"
    is_metric: true
    metric_type: avg
    is_count: false
  INT64_05:
    label: "Uptime"
    is_metric: true
    metric_type: avg
    is_count: false
)yaml",
    R"yaml(name: snmp_interface_metrics
app_proto: 5
display_name: "SNMP Interface Metrics"
group_name: "Device Metrics"
full_data_only: true
custom_columns:
  STR00:
    label: "Interface Name"
    is_metric: false
  INT64_00:
    label: "ifHCInOctets"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_01:
    label: "ifHCInUcastPkts"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_02:
    label: "ifHCOutOctets"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_03:
    label: "ifHCOutUcastPkts"
    is_metric: true
    metric_type: sum
    is_count: true
  INT00:
    label: "ifInErrors"
    is_metric: true
    metric_type: sum
    is_count: true
  INT01:
    label: "ifOutErrors"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_04:
    label: "ifInDiscards"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_05:
    label: "ifOutDiscards"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_06:
    label: "ifHCOutMulticastPkts"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_07:
    label: "ifHCOutBroadcastPkts"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_08:
    label: "ifHCInMulticastPkts"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_09:
    label: "ifHCInBroadcastPkts"
    is_metric: true
    metric_type: sum
    is_count: true
  INT05:
    label: "ifInUtilization"
    is_metric: true
    metric_type: avg
    is_count: false
  INT06:
    label: "ifOutUtilization"
    is_metric: true
    metric_type: avg
    is_count: false
)yaml",
    R"yaml(name: host_cpu_metrics
app_proto: 14
display_name: "Host CPU Metrics"
group_name: "Device Metrics"
full_data_only: true
custom_columns:
  STR00:
    label: "CPU"
    is_metric: false
  STR01:
    label: "Host"
    is_metric: false
  INT00:
    label: "User %"
    is_metric: true
    metric_type: avg
    is_count: false
  INT01:
    label: "System %"
    is_metric: true
    metric_type: avg
    is_count: false
  INT02:
    label: "Idle %"
    is_metric: true
    metric_type: avg
    is_count: false
  INT03:
    label: "Active %"
    is_metric: true
    metric_type: avg
    is_count: false
  INT04:
    label: "Nice %"
    is_metric: true
    metric_type: avg
    is_count: false
  INT05:
    label: "Iowait %"
    is_metric: true
    metric_type: avg
    is_count: false
  INT06:
    label: "Irq %"
    is_metric: true
    metric_type: avg
    is_count: false
  INT07:
    label: "Softirq %"
    is_metric: true
    metric_type: avg
    is_count: false
  INT08:
    label: "Steal %"
    is_metric: true
    metric_type: avg
    is_count: false
  INT09:
    label: "Guest %"
    is_metric: true
    metric_type: avg
    is_count: false
  INT64_00:
    label: "Guest Nice %"
    is_metric: true
    metric_type: avg
    is_count: false
)yaml",
    R"yaml(name: host_mem_metrics
app_proto: 15
display_name: "Host Memory Metrics"
group_name: "Device Metrics"
full_data_only: true
custom_columns:
  INT64_00:
    label: "Total"
    is_metric: true
    metric_type: avg
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_01:
    label: "Used"
    is_metric: true
    metric_type: avg
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_02:
    label: "Free"
    is_metric: true
    metric_type: avg
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_03:
    label: "Available"
    is_metric: true
    metric_type: avg
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT00:
    label: "Used %"
    is_metric: true
    metric_type: avg
    is_count: false
)yaml",
    R"yaml(name: zytranslate_cisco_ras
app_proto: 19
display_name: "Cisco Remote Access Metrics"
group_name: "Cisco"
full_data_only: true
custom_columns:
  STR00:
    label: "Device Name"
    is_metric: false
  INT64_00:
    label: "Crasnumsessions"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_01:
    label: "Crasnumprevsessions"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_02:
    label: "Crasnumusers"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_03:
    label: "Crasnumgroups"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_04:
    label: "Crasglobalinpkts"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_05:
    label: "Crasglobaloutpkts"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_06:
    label: "Crasglobalinoctets"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_07:
    label: "Crasglobaloutoctets"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_08:
    label: "Crasglobalindecompoctets"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_09:
    label: "Crasglobaloutuncompoctets"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT00:
    label: "Crasglobalindroppkts"
    is_metric: true
    metric_type: sum
    is_count: true
  INT01:
    label: "Crasglobaloutdroppkts"
    is_metric: true
    metric_type: sum
    is_count: true
  INT02:
    label: "Crasemailnumsessions"
    is_metric: true
    metric_type: sum
    is_count: true
  INT03:
    label: "Crasipsecnumsessions"
    is_metric: true
    metric_type: sum
    is_count: true
  INT04:
    label: "Crasl2Lnumsessions"
    is_metric: true
    metric_type: sum
    is_count: true
  INT05:
    label: "Craslbnumsessions"
    is_metric: true
    metric_type: sum
    is_count: true
  INT06:
    label: "Crassvcnumsessions"
    is_metric: true
    metric_type: sum
    is_count: true
  INT07:
    label: "Craswebvpnnumsessions"
    is_metric: true
    metric_type: sum
    is_count: true
)yaml",
    R"yaml(name: zytranslate_general_bgp
app_proto: 25
display_name: "BGP Peer Metrics"
group_name: "BGP"
full_data_only: true
custom_columns:
  STR00:
    label: "device_name"
    is_metric: false
  STR01:
    label: "agent_host"
    is_metric: false
  STR02:
    label: "bgpPeerIdentifier"
    is_metric: false
  STR03:
    label: "bgpPeerRemoteAddr"
    is_metric: false
  STR04:
    label: "bgpPeerRemoteAs"
    is_metric: false
  STR05:
    label: "bgpPeerLocalAddr"
    is_metric: false
  STR06:
    label: "bgpPeerLocalPort"
    is_metric: false
  STR07:
    label: "bgpPeerRemotePort"
    is_metric: false
  STR08:
    label: "bgpPeerNegotiatedVersion"
    is_metric: false
  STR09:
    label: "bgpPeerHoldTime"
    is_metric: false
  STR10:
    label: "bgpPeerKeepAlive"
    is_metric: false
  STR11:
    label: "bgpPeerHoldTimeConfigured"
    is_metric: false
  INT64_00:
    label: "In Updates"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_01:
    label: "Out Updates"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_02:
    label: "In Messages"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_03:
    label: "Out Messages"
    is_metric: true
    metric_type: sum
    is_count: true
  INT00:
    label: "Admin Status"
    is_metric: true
    metric_type: avg
    is_count: false
  INT01:
    label: "State"
    is_metric: true
    metric_type: avg
    is_count: false
  INT64_04:
    label: "Established Time"
    is_metric: true
    metric_type: avg
    is_count: false
  INT64_05:
    label: "Established Transitions"
    is_metric: true
    metric_type: sum
    is_count: true
)yaml",
    R"yaml(name: oci_flow_log
app_proto: 0
display_name: "OCI Flow Log"
full_data_only: false
custom_columns:
  STR00:
    label: "Version"
    is_metric: false
  STR01:
    label: "Action"
    is_metric: false
  STR02:
    label: "Status"
    is_metric: false
  STR03:
    label: "Vnic Id"
    is_metric: false
  STR04:
    label: "Vnic Ocid"
    is_metric: false
  STR05:
    label: "Subnet Id"
    is_metric: false
  STR06:
    label: "Vcn Id"
    is_metric: false
  STR07:
    label: "Compartment Id"
    is_metric: false
  STR08:
    label: "Tenant Id"
    is_metric: false
  STR09:
    label: "Region"
    is_metric: false
  STR10:
    label: "Availability Domain"
    is_metric: false
  STR11:
    label: "Flow Id"
    is_metric: false
  STR12:
    label: "Log Id"
    is_metric: false
  STR13:
    label: "Direction"
    is_metric: false
  STR14:
    label: "Capture Type"
    is_metric: false
  INT64_00:
    label: "Start Time"
    is_metric: false
  INT64_01:
    label: "End Time"
    is_metric: false
)yaml",
    R"yaml(name: aws_ec2_metrics
app_proto: 20
display_name: "AWS EC2 Metrics"
group_name: "AWS Metrics"
full_data_only: true
custom_columns:
  STR00:
    label: "Region"
    is_metric: false
  STR01:
    label: "Instance Id"
    is_metric: false
  STR02:
    label: "Instance Type"
    is_metric: false
  STR03:
    label: "Image Id"
    is_metric: false
  STR04:
    label: "Autoscaling Group Name"
    is_metric: false
  INT64_00:
    label: "Cpu Utilization Average"
    is_metric: true
    metric_type: avg
    is_count: false
  INT64_01:
    label: "Cpu Utilization Maximum"
    is_metric: true
    metric_type: avg
    is_count: false
  INT64_02:
    label: "Disk Read Bytes Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_03:
    label: "Disk Write Bytes Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_04:
    label: "Disk Read Ops Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_05:
    label: "Disk Write Ops Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_06:
    label: "Network In Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_07:
    label: "Network Out Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_08:
    label: "Network Packets In Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_09:
    label: "Network Packets Out Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT00:
    label: "Status Check Failed Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT01:
    label: "Status Check Failed Instance Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT02:
    label: "Status Check Failed System Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT03:
    label: "Cpu Credit Usage Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT04:
    label: "Cpu Credit Balance Average"
    is_metric: true
    metric_type: avg
    is_count: false
  INT05:
    label: "Cpu Surplus Credit Balance Average"
    is_metric: true
    metric_type: avg
    is_count: false
  INT06:
    label: "Cpu Surplus Credits Charged Sum"
    is_metric: true
    metric_type: sum
    is_count: true
)yaml",
    R"yaml(name: aws_elb_metrics
app_proto: 21
display_name: "AWS ELB Metrics"
group_name: "AWS Metrics"
full_data_only: true
custom_columns:
  STR00:
    label: "Region"
    is_metric: false
  STR01:
    label: "Load Balancer Name"
    is_metric: false
  STR02:
    label: "Availability Zone"
    is_metric: false
  STR03:
    label: "Account"
    is_metric: false
  INT64_00:
    label: "Latency Average"
    is_metric: true
    metric_type: avg
    is_count: false
  INT64_01:
    label: "Latency Maximum"
    is_metric: true
    metric_type: avg
    is_count: false
  INT64_02:
    label: "Healthy Host Count Average"
    is_metric: true
    metric_type: avg
    is_count: false
  INT64_03:
    label: "Un Healthy Host Count Average"
    is_metric: true
    metric_type: avg
    is_count: false
  INT64_04:
    label: "Request Count Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_05:
    label: "Http Code Backend 2Xx Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_06:
    label: "Http Code Backend 3Xx Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_07:
    label: "Http Code Backend 4Xx Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_08:
    label: "Http Code Backend 5Xx Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_09:
    label: "Http Code Elb 4Xx Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT00:
    label: "Http Code Elb 5Xx Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT01:
    label: "Backend Connection Errors Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT02:
    label: "Surge Queue Length Maximum"
    is_metric: true
    metric_type: avg
    is_count: false
  INT03:
    label: "Spillover Count Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT04:
    label: "Estimated Processed Bytes Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT05:
    label: "Estimated Alb Active Connection Count Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT06:
    label: "Estimated Alb New Connection Count Sum"
    is_metric: true
    metric_type: sum
    is_count: true
)yaml",
    R"yaml(name: aws_vpn_metrics
app_proto: 22
display_name: "AWS VPN Metrics"
group_name: "AWS Metrics"
full_data_only: true
custom_columns:
  STR00:
    label: "Region"
    is_metric: false
  STR01:
    label: "Vpn Id"
    is_metric: false
  STR02:
    label: "Tunnel Ip Address"
    is_metric: false
  INT64_00:
    label: "Tunnel Data In Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_01:
    label: "Tunnel Data Out Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_02:
    label: "Tunnel State Average"
    is_metric: true
    metric_type: avg
    is_count: false
  INT64_03:
    label: "Tunnel State Minimum"
    is_metric: true
    metric_type: avg
    is_count: false
)yaml",
    R"yaml(name: aws_transit_gateway_metrics
app_proto: 24
display_name: "AWS Tansit Gateway Metrics"
group_name: "AWS Metrics"
full_data_only: true
custom_columns:
  STR00:
    label: "Region"
    is_metric: false
  STR01:
    label: "Transit Gateway"
    is_metric: false
  STR02:
    label: "Transit Gateway Attachment"
    is_metric: false
  INT64_00:
    label: "Bytes In Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_01:
    label: "Bytes Out Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_02:
    label: "Packets In Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_03:
    label: "Packets Out Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_04:
    label: "Bytes Drop Count Blackhole Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_05:
    label: "Bytes Drop Count No Route Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_06:
    label: "Packet Drop Count Blackhole Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_07:
    label: "Packet Drop Count No Route Sum"
    is_metric: true
    metric_type: sum
    is_count: true
)yaml",
    R"yaml(name: aws_nat_gateway_metrics
app_proto: 23
display_name: "AWS NAT Gateway Metrics"
group_name: "AWS Metrics"
full_data_only: true
custom_columns:
  STR00:
    label: "Region"
    is_metric: false
  STR01:
    label: "Nat Gateway Id"
    is_metric: false
  INT64_00:
    label: "Active Connection Count Maximum"
    is_metric: true
    metric_type: avg
    is_count: false
  INT64_01:
    label: "Bytes In From Destination Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_02:
    label: "Bytes In From Source Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_03:
    label: "Bytes Out To Destination Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_04:
    label: "Bytes Out To Source Sum"
    is_metric: true
    metric_type: sum
    is_count: false
    is_bytes: true
    greek_prefix: true
  INT64_05:
    label: "Connection Attempt Count Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_06:
    label: "Connection Established Count Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_07:
    label: "Error Port Allocation Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_08:
    label: "Idle Timeout Count Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT64_09:
    label: "Packets Drop Count Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT00:
    label: "Packets In From Destination Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT01:
    label: "Packets In From Source Sum"
    is_metric: true
    metric_type: sum
    is_count: true
  INT02:
    label: "Packets Out To Destination Sum"
    is_metric: true
    metric_type: sum
    is_count: true
)yaml",
};

}  // namespace client::metrics_ingest::schema
