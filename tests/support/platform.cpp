/*
 * Runs the Python platform server as a child process and gives tests a handle on it. The
 * constructor makes the folders and, for TLS, the certificates, starts the server and waits until
 * its output names the port, on which `base_url` and `control` then depend. What the server
 * received comes back through JSON-lines files in the record folder, read afresh on each call, so
 * a test can poll them. The free functions build payloads and media bytes and look into recorded
 * requests.
 */
#include "tests/support/platform.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "tests/support/http_client.hpp"

namespace tsly::test {

namespace fs = std::filesystem;

TestCa make_test_ca(const fs::path& folder) {
  // An existing ca.pem counts as a finished set, so a second call with the same folder reuses the
  // certificates.
  if (!fs::exists(folder / "ca.pem")) {
    fs::create_directories(folder);
    std::string command =
        "sh '" SOURCE_DIR "/tools/make_test_ca.sh' '" + folder.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("make_test_ca.sh failed");
  }
  return TestCa{folder};
}

Platform::Platform(const Sandbox& sandbox, Options options)
    : media_(sandbox / "platform" / "media"),
      record_(sandbox / "platform" / "record"),
      tls_(options.tls),
      host_(options.host) {
  fs::create_directories(media_);
  fs::create_directories(record_);
  std::vector<std::string> args{SOURCE_DIR "/tools/platform_server.py",
                                "--port",
                                "0",
                                "--root",
                                media_.string(),
                                "--record",
                                record_.string(),
                                "--exit-with-parent"};
  if (options.tls) {
    ca_ = make_test_ca(sandbox / "platform" / "ca");
    args.insert(args.end(), {"--tls-cert", (ca_.folder / (options.cert_name + ".pem")).string(),
                             "--tls-key", (ca_.folder / (options.cert_name + ".key")).string()});
  }
  if (!options.require_token.empty())
    args.insert(args.end(), {"--require-token", options.require_token});
  if (options.discard_uploads) args.push_back("--discard-uploads");
  process_ = std::make_unique<ChildProcess>("/usr/bin/python3", args,
                                            std::map<std::string, std::optional<std::string>>{},
                                            sandbox / "platform", "server");
  // The output file is reopened on each check until it holds "READY" and a port. A server that has
  // ended stops the wait at once instead of using up the 10 s.
  bool ready = wait_until([&] {
    std::ifstream in(sandbox / "platform" / "server.out");
    std::string word;
    int port = 0;
    if (in >> word >> port && word == "READY") port_ = static_cast<std::uint16_t>(port);
    return port_ != 0 || !process_->running();
  });
  // `ready` is false after a timeout; `ready` with port 0 means the process ended before naming a
  // port.
  if (!ready || port_ == 0) {
    throw std::runtime_error("platform server did not start: " + process_->stderr_text());
  }
}

std::string Platform::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_);
}

Json read_json_lines(const fs::path& path) {
  Json out = Json::array();
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

Json Platform::requests() const {
  return read_json_lines(record_ / "requests.jsonl");
}
Json Platform::uploads() const {
  return read_json_lines(record_ / "uploads.jsonl");
}
Json Platform::responses() const {
  return read_json_lines(record_ / "responses.jsonl");
}

// The quoted 'EOF' keeps the shell from expanding `$` or backquotes in the JSON. Without --fail,
// curl exits with 0 on an HTTP error status too, so the exception covers failures to connect, TLS
// errors and timeouts, not a refused command.
void Platform::control(const std::string& route, const Json& body) const {
  // Posted with curl, which speaks to the plain and the TLS server alike.
  std::string command = "curl -s -o /dev/null --max-time 10 " +
                        std::string(tls_ ? "--cacert '" + ca_.ca().string() + "' " : "") +
                        "-X POST --data-binary @- '" + base_url() + "/control/" + route +
                        "' <<'EOF'\n" + body.dump() + "\nEOF";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("platform control failed");
}

Json handoff_payload(const std::string& id, const std::string& source_url, const Json& extra) {
  Json body = {{"handoffId", id},          {"projectId", "p1234567890"},
               {"taskId", "t-1"},          {"sourceNodeId", "n-1"},
               {"sourceVersionId", "v-1"}, {"sourceMediaUrl", source_url},
               {"createdBy", "editor-7"},  {"handoffToken", "hand-" + id}};
  // Applied last, so a field in `extra` replaces the default of the same name.
  for (const auto& [key, value] : extra.items()) body[key] = value;
  return body;
}

// Each recorded header is a [name, value] pair. The name must match in case, unlike in
// `RawAnswer::header`, and the first match wins.
std::string header(const Json& request, const std::string& name) {
  for (const Json& h : request["headers"]) {
    if (h[0] == name) return h[1];
  }
  return "(absent)";
}

std::string bytes_of(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  // With seed 'a' (97) the bytes begin 97, 128, 159. 31 and the prime 251 share no factor, so the
  // pattern repeats after 251 bytes, not sooner.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) % 251);
  return bytes;
}

}  // namespace tsly::test
