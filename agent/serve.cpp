#include "agent/serve.hpp"

#include <iostream>

#include "agent/handler.hpp"
#include "agent/http_server.hpp"
#include "agent/service.hpp"
#include "common/os.hpp"

namespace tsly {

void serve(const BridgeConfig& config) {
  BridgeService service(config);
  BridgeHandler handler(service);
  HttpServer server(config.listen_host, config.listen_port,
                    [&handler](HttpRequest& request) { return handler.handle(request); });
  server.serve_until_interrupted();
}

int run_bridge(const std::filesystem::path& config_path) {
  ignore_broken_pipes();
  try {
    BridgeConfig config = BridgeConfig::load(config_path);
    config.save(config_path);
    serve(config);
  } catch (const std::exception& e) {
    std::cerr << "tsly-jianying-bridge: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace tsly
