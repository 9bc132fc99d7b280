/*
 * Runs a Python server as a child process and exchanges data with it through two files in a
 * private temporary directory. Start writes the script file, forks the interpreter and blocks
 * until the child prints its port; after that SetScript replaces the script file and Requests
 * parses the record file afresh on each call. The object owns child and directory, and its
 * destructor ends both, also when Start fails halfway. MakeTlsFiles stands apart and makes
 * certificate files that a Listen can name.
 */
#include "test/fakes/fake_service.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test::fakes {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

// Shifts six bits per character into acc and emits a byte once eight are pending. "TWE=" gives 19
// and 22, so acc is 1238 with 12 bits and 1238 >> 4 is 77, 'M'; the 4 of 'E' then completes 'a',
// and '=' stops the loop. Characters outside the alphabet are skipped.
std::string DecodeBase64(std::string_view in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// The rename swaps the file in one step, so a reader does not meet half-written text. The inner
// scope closes the stream first, as buffered text could otherwise still be missing.
void WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

std::string FakesDir() { return ZY_FAKES_DIR; }

platform::Result<std::unique_ptr<FakeService>> FakeService::Start(Kind kind,
                                                                  const nlohmann::json& script) {
  return Start(kind, script, Listen{});
}

platform::Result<TlsFiles> MakeTlsFiles(const std::string& dir,
                                        const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ips) {
  TlsFiles f{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + n);
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  const std::string ext = dir + "/server.ext";
  {
    std::ofstream e(ext);
    e << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
  }
  const std::string q = " >/dev/null 2>&1";
  // The order matters: the last command signs the request made by the second with the CA made by
  // the first.
  const std::string cmds[] = {
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=zy-test-ca -keyout " + dir + "/ca.key -out " + f.ca_cert + q,
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=zy-test"
      " -keyout " + f.key + " -out " + dir + "/server.csr" + q,
      "openssl x509 -req -in " + dir + "/server.csr -CA " + f.ca_cert + " -CAkey " + dir +
          "/ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + f.cert + q,
  };
  for (const auto& c : cmds) {
    if (std::system(c.c_str()) != 0) return platform::Fail("openssl failed: " + c);
  }
  return f;
}

platform::Result<std::unique_ptr<FakeService>> FakeService::Start(Kind kind,
                                                                  const nlohmann::json& script,
                                                                  const Listen& listen) {
  std::unique_ptr<FakeService> s(new FakeService());
  s->address_ = listen.address;
  if (!listen.cert_file.empty()) s->scheme_ = "https";
  std::string tmpl = (std::filesystem::temp_directory_path() / "zyfake.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr)
    return platform::Fail("mkdtemp: " + std::string(strerror(errno)));
  s->dir_ = tmpl;
  s->script_path_ = s->dir_ + "/script.json";
  s->record_path_ = s->dir_ + "/requests.jsonl";
  // A null script, the default argument, is stored as {} so that the file holds an object.
  s->SetScript(script.is_null() ? nlohmann::json::object() : script);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return platform::Fail("pipe: " + std::string(strerror(errno)));
  std::string program = FakesDir() + "/fake_service.py";
  std::string kind_text = kind == Kind::kWebApi    ? "webapi"
                          : kind == Kind::kTagging ? "tagging"
                                                   : "ingest";
  std::vector<std::string> args = {kPython,         program,    kind_text,      "--script",
                                   s->script_path_, "--record", s->record_path_,
                                   "--listen",      listen.address};
  if (!listen.cert_file.empty()) {
    args.insert(args.end(), {"--tls-cert", listen.cert_file, "--tls-key", listen.key_file});
  }
  // argv points into the strings of args, so args must not change from here on. Both are built
  // before the fork because the child of a threaded process may make only async-signal-safe calls
  // until exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return platform::Fail("fork: " + std::string(strerror(errno)));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl; a changed parent pid shows that
    // it died before.
    if (getppid() != parent) _exit(127);
    dup2(out[1], STDOUT_FILENO);
    execv(kPython, argv.data());
    _exit(127);
  }
  // While the parent holds this write end, the read below would not see end of file if the child
  // died without printing.
  close(out[1]);
  s->pid_ = pid;
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.rfind("PORT ", 0) != 0) {
    return platform::Fail("fake service did not start (got " + line + ")");
  }
  s->port_ = std::atoi(line.c_str() + 5);
  return s;
}

FakeService::~FakeService() {
  // Keeps the initial -1 away from kill, where it would mean every process we may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    // Reaps the child, which is then gone before its directory is removed.
    waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string FakeService::BaseUrl() const {
  return scheme_ + "://" + address_ + ":" + std::to_string(port_);
}

void FakeService::SetScript(const nlohmann::json& script) {
  WriteFileAtomically(script_path_, script.dump());
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream f(record_path_);
  std::string line;
  while (std::getline(f, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A line that is still being written does not parse; it is dropped, and a later call can read
    // it whole.
    if (j.is_discarded()) continue;
    RecordedRequest r;
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.query = j.value("query", "");
    // For a record without headers, operator[] inserts a null and the loop runs zero times.
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
    r.body = DecodeBase64(j.value("body_b64", ""));
    r.gunzipped = DecodeBase64(j.value("gunzipped_b64", ""));
    r.time = j.value("time", 0.0);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace test::fakes
