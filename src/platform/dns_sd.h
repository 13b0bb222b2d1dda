// DNS service discovery: browse, resolve and publish. Every callback arrives on the
// main thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kw::platform {

struct NetService {
  std::string name;
  std::string type;
  std::string domain;
  std::vector<std::vector<uint8_t>> addresses;  // socket addresses as raw bytes, once resolved

  bool same_service(const NetService& other) const {
    return name == other.name && type == other.type && domain == other.domain;
  }
};
using NetServiceRef = std::shared_ptr<NetService>;

struct BrowseEvents {
  std::function<void(NetServiceRef service, bool more_coming)> found;
  std::function<void(NetServiceRef service, bool more_coming)> removed;
};

class ServiceBrowser {
 public:
  virtual ~ServiceBrowser() = default;  // stops the search
};

class ServicePublication {
 public:
  virtual ~ServicePublication() = default;  // withdraws the service
};

class DnsSd {
 public:
  virtual ~DnsSd() = default;
  virtual std::unique_ptr<ServiceBrowser> browse(const std::string& type,
                                                 const std::string& domain,
                                                 BrowseEvents events) = 0;
  // Fills service->addresses and calls resolved when it has addresses; nothing
  // happens when the time-out passes first.
  virtual void resolve(NetServiceRef service, double timeout_seconds,
                       std::function<void(NetServiceRef service)> resolved) = 0;
  virtual std::unique_ptr<ServicePublication> publish(const std::string& name,
                                                      const std::string& type,
                                                      const std::string& domain,
                                                      uint16_t port) = 0;
  // Whether the daemon that publishes and browses answers now (without it the
  // calls above wait for it), and its name for the user.
  virtual bool daemon_running() const = 0;
  virtual std::string daemon_name() const = 0;
  // A host name's IPv4 address from the daemon (a ".local" name the system
  // resolver cannot find); blocks for up to a few seconds.
  virtual std::optional<in_addr> lookup_ipv4(const std::string& host_name) = 0;
};

}  // namespace kw::platform
