#pragma once
// The stand-in platform server (tools/platform_server.py) for end-to-end tests: media to
// download, redirects, errors, TLS with a test CA, and a receiver that records return uploads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json_form.hpp"
#include "tests/support/bridge_process.hpp"
#include "tests/support/sandbox.hpp"

namespace tsly::test {

// Test certificates made by tools/make_test_ca.sh in `folder` (ca.pem, server.pem, ...).
struct TestCa {
  std::filesystem::path folder;
  std::filesystem::path ca() const { return folder / "ca.pem"; }
};
TestCa make_test_ca(const std::filesystem::path& folder);

class Platform {
 public:
  struct Options {
    bool tls = false;
    std::string cert_name = "server";  // "untrusted" for a certificate no client trusts
    std::string require_token;
    bool discard_uploads = false;
    // The host name base_url() gives; the server listens on 127.0.0.1 whichever it is. The test
    // certificates name both 127.0.0.1 and localhost.
    std::string host = "127.0.0.1";
  };
  // Starts the server with media under `sandbox`/platform/media and records under
  // `sandbox`/platform/record; waits for it to accept connections.
  explicit Platform(const Sandbox& sandbox, Options options);
  explicit Platform(const Sandbox& sandbox) : Platform(sandbox, Options{}) {}

  std::uint16_t port() const { return port_; }
  // "http://<host>:<port>" (or https), the host 127.0.0.1 unless the options name another.
  std::string base_url() const;
  const std::filesystem::path& media_dir() const { return media_; }
  const TestCa& ca() const { return ca_; }

  // The recorded requests, complete uploads and media bodies sent (with their byte counts), as
  // JSON arrays.
  Json requests() const;
  Json uploads() const;
  Json responses() const;
  // Posts to /control/<route>: "reply" with a reply mode for return uploads, "cut", "pace",
  // "reset", "clear" (see tools/README.md).
  void control(const std::string& route, const Json& body = Json::object()) const;

 private:
  std::unique_ptr<ChildProcess> process_;
  std::filesystem::path media_, record_;
  TestCa ca_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::string host_;
};

// A handoff creation body as the platform's page posts it: handoff `id` with its source at
// `source_url`, task "t-1" and a token of its own ("hand-" + id); `extra` adds fields or
// replaces these.
Json handoff_payload(const std::string& id, const std::string& source_url,
                     const Json& extra = Json::object());

// The value of header `name` in a request the platform recorded, or "(absent)".
std::string header(const Json& request, const std::string& name);

// `size` bytes of a pattern that differs with `seed`: a video of its own.
std::string bytes_of(std::size_t size, char seed);

// Reads a JSON-lines file; missing file: empty array.
Json read_json_lines(const std::filesystem::path& path);

}  // namespace tsly::test
