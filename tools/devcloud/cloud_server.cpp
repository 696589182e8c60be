#include "devcloud/cloud_server.h"

namespace tavix::devcloud {

base::Result<std::unique_ptr<CloudServer>> CloudServer::start(std::filesystem::path statePath,
                                                              CloudService::Options options, std::uint16_t port)
{
    auto service = std::make_unique<CloudService>(std::move(statePath), std::move(options));
    httpd::Server::Options serverOptions;
    serverOptions.port = port;
    serverOptions.recordRequests = false;
    CloudService* handler = service.get();
    auto server = httpd::Server::start([handler](const httpd::Request& request) { return handler->handle(request); },
                                       serverOptions);
    if (!server)
        return base::fail(server.error());
    return std::unique_ptr<CloudServer>(new CloudServer(std::move(service), std::move(*server)));
}

CloudServer::CloudServer(std::unique_ptr<CloudService> service, std::unique_ptr<httpd::Server> server)
    : service_(std::move(service)), server_(std::move(server))
{
}

CloudServer::~CloudServer()
{
    stop();
}

void CloudServer::stop()
{
    server_->stop();
}

std::string describeRequest(const httpd::Request& request, const httpd::Response& response, const std::string& note)
{
    std::string line = request.method + " " + request.target + " -> " + std::to_string(response.status);
    const char* reason = httpd::reasonPhrase(response.status);
    if (*reason != '\0')
        line += std::string(" ") + reason;
    if (!note.empty())
        line += ": " + note;
    return line;
}

}  // namespace tavix::devcloud
