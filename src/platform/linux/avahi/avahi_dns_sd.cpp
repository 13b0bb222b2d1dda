#include "platform/linux/avahi/avahi_dns_sd.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <netinet/in.h>

#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <utility>

#include "platform/linux/avahi/avahi_host_lookup.h"
#include "platform/linux/avahi/avahi_poll.h"

namespace kw::linux_platform {

namespace {

using platform::BrowseEvents;
using platform::NetService;
using platform::NetServiceRef;

// Avahi wants names without the trailing dot the core uses ("_x._udp.", "local.");
// what it reports goes back with the dot, so services compare equal.
std::string to_avahi(const std::string& name) {
  if (!name.empty() && name.back() == '.') return name.substr(0, name.size() - 1);
  return name;
}
std::string from_avahi(const char* name) {
  std::string out = name ? name : "";
  if (!out.empty() && out.back() != '.') out += '.';
  return out;
}
const char* domain_or_default(const std::string& domain) {
  return domain.empty() ? nullptr : domain.c_str();
}

void log_error(const char* what, int error) {
  std::fprintf(stderr, "kestrowin: avahi: %s: %s\n", what, avahi_strerror(error));
}

struct Publication {
  std::string name;  // as published now: renamed on a collision
  std::string type;
  std::string domain;
  uint16_t port = 0;
  AvahiEntryGroup* group = nullptr;
};

struct PendingEvent {
  NetServiceRef service;
  bool found = true;
};

struct Browser {
  std::string type;
  std::string domain;
  BrowseEvents events;
  AvahiServiceBrowser* browser = nullptr;
  // Instances per name: a service seen on several interfaces is reported once.
  std::map<std::string, int> instances;
  // Until the first "all for now" of each browser the last event waits, so the
  // one that closes the burst can say that nothing more is coming.
  bool in_burst = true;
  std::optional<PendingEvent> held;
};

struct Resolve {
  NetServiceRef service;
  std::function<void(NetServiceRef)> resolved;
  AvahiServiceResolver* resolver = nullptr;
  QTimer deadline;
};

// Shared with the handles, which only reach it while it lives. Called on the main
// thread only; Avahi calls back there too, through the Qt poll.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine() {
    reconnect_.setSingleShot(true);
    QObject::connect(&reconnect_, &QTimer::timeout, [this] {
      if (client_) avahi_client_free(client_);
      client_ = nullptr;
      connect();
    });
  }
  // Freeing the client frees every group, browser and resolver it made.
  ~Engine() {
    if (client_) avahi_client_free(client_);
  }

  void connect() {
    int error = 0;
    client_ = avahi_client_new(poll_.api(), AVAHI_CLIENT_NO_FAIL, client_changed, this, &error);
    if (!client_) {
      // No system bus to wait on: look again now and then, telling it once.
      if (!told_no_bus_) log_error("cannot create the client", error);
      told_no_bus_ = true;
      reconnect_.start(5000);
    }
  }

  std::shared_ptr<Publication> publish(Publication p) {
    auto pub = std::make_shared<Publication>(std::move(p));
    publications_.push_back(pub);
    if (running()) register_service(*pub);
    return pub;
  }
  void withdraw(const std::shared_ptr<Publication>& pub) {
    if (pub->group) avahi_entry_group_free(pub->group);
    pub->group = nullptr;
    publications_.remove(pub);
  }

  std::shared_ptr<Browser> browse(Browser b) {
    auto browser = std::make_shared<Browser>(std::move(b));
    browsers_.push_back(browser);
    if (running()) start_browser(*browser);
    return browser;
  }
  void stop(const std::shared_ptr<Browser>& browser) {
    if (browser->browser) avahi_service_browser_free(browser->browser);
    browser->browser = nullptr;
    browsers_.remove(browser);
  }

  // Connected to the daemon, also while it (re)registers the host name.
  bool daemon_running() const {
    if (!client_) return false;
    auto state = avahi_client_get_state(client_);
    return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
           state == AVAHI_CLIENT_S_COLLISION;
  }

  void resolve(NetServiceRef service, double timeout_seconds,
               std::function<void(NetServiceRef)> resolved) {
    auto& r = resolves_.emplace_back();
    r.service = std::move(service);
    r.resolved = std::move(resolved);
    r.deadline.setSingleShot(true);
    Resolve* raw = &r;
    QObject::connect(&r.deadline, &QTimer::timeout, [this, raw] { finish(raw); });
    r.deadline.start(int(std::max(0.0, timeout_seconds) * 1000));
    if (running()) start_resolver(r);
  }

 private:
  bool running() const {
    return client_ && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING;
  }

  static void client_changed(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Engine*>(userdata);
    self->client_ = client;  // the first call comes before avahi_client_new returns
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->told_no_bus_ = false;
        for (auto& pub : self->publications_) self->register_service(*pub);
        for (auto& browser : self->browsers_)
          if (!browser->browser) self->start_browser(*browser);
        for (auto& r : self->resolves_)
          if (!r.resolver) self->start_resolver(r);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)registered: the services follow once running.
        for (auto& pub : self->publications_)
          if (pub->group) avahi_entry_group_reset(pub->group);
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
          // The client cannot come back: free it outside its own callback and
          // start over; everything live is published and browsed again.
          self->reconnect_.start(0);
          self->lost_daemon();  // may destroy self: last
        } else {
          log_error("client failed", avahi_client_errno(client));
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  // Objects of a dead client are gone with it; browsers report what they had.
  void lost_daemon() {
    // They go with the old client when it is freed.
    for (auto& pub : publications_) pub->group = nullptr;
    for (auto& browser : browsers_) browser->browser = nullptr;
    for (auto& r : resolves_) r.resolver = nullptr;
    std::weak_ptr<Engine> alive = weak_from_this();
    auto browsers = browsers_;
    for (auto& browser : browsers) {
      browser->held.reset();
      browser->in_burst = true;
      auto names = std::move(browser->instances);
      browser->instances.clear();
      size_t left = names.size();
      std::weak_ptr<Browser> still = browser;
      for (auto& [name, count] : names) {
        auto service = std::make_shared<NetService>(NetService{name, browser->type, browser->domain, {}});
        --left;
        if (browser->events.removed) browser->events.removed(service, left > 0);
        if (alive.expired() || still.expired()) break;
      }
      if (alive.expired()) return;
    }
  }

  void register_service(Publication& pub) {
    if (!pub.group) {
      pub.group = avahi_entry_group_new(client_, group_changed, this);
      if (!pub.group) return log_error("cannot create an entry group", avahi_client_errno(client_));
    }
    if (!avahi_entry_group_is_empty(pub.group)) return;  // published already
    for (;;) {
      int r = avahi_entry_group_add_service(pub.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            AvahiPublishFlags(0), pub.name.c_str(),
                                            to_avahi(pub.type).c_str(),
                                            domain_or_default(to_avahi(pub.domain)), nullptr,
                                            pub.port, nullptr);
      if (r == AVAHI_ERR_COLLISION) {  // a local service has the name already
        rename(pub);
        continue;
      }
      if (r < 0) return log_error("cannot add the service", r);
      break;
    }
    if (int r = avahi_entry_group_commit(pub.group); r < 0) log_error("cannot publish", r);
  }

  static void rename(Publication& pub) {
    char* next = avahi_alternative_service_name(pub.name.c_str());
    pub.name = next;
    avahi_free(next);
  }

  static void group_changed(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<Engine*>(userdata);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      for (auto& pub : self->publications_) {
        if (pub->group != group) continue;
        rename(*pub);
        avahi_entry_group_reset(group);
        self->register_service(*pub);
      }
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      log_error("publication failed", avahi_client_errno(avahi_entry_group_get_client(group)));
    }
  }

  void start_browser(Browser& b) {
    b.in_burst = true;
    b.browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                          to_avahi(b.type).c_str(),
                                          domain_or_default(to_avahi(b.domain)),
                                          AvahiLookupFlags(0), browsed, &b);
    if (!b.browser) log_error("cannot browse", avahi_client_errno(client_));
  }

  // Delivers last: the user's callback may stop the browser.
  static void deliver(Browser& b, PendingEvent event, bool more_coming) {
    auto& callback = event.found ? b.events.found : b.events.removed;
    if (callback) callback(std::move(event.service), more_coming);
  }

  static void browsed(AvahiServiceBrowser* browser, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                      const char* name, const char* type, const char* domain,
                      AvahiLookupResultFlags, void* userdata) {
    auto& b = *static_cast<Browser*>(userdata);
    std::optional<PendingEvent> now;
    if (event == AVAHI_BROWSER_NEW && b.instances[name]++ == 0) {
      now = PendingEvent{std::make_shared<NetService>(
                             NetService{name, from_avahi(type), from_avahi(domain), {}}),
                         true};
    } else if (event == AVAHI_BROWSER_REMOVE) {
      auto it = b.instances.find(name);
      if (it != b.instances.end() && --it->second == 0) {
        b.instances.erase(it);
        now = PendingEvent{std::make_shared<NetService>(
                               NetService{name, from_avahi(type), from_avahi(domain), {}}),
                           false};
      }
    } else if (event == AVAHI_BROWSER_ALL_FOR_NOW && b.in_burst) {
      b.in_burst = false;
      if (auto held = std::exchange(b.held, std::nullopt)) deliver(b, std::move(*held), false);
      return;
    } else if (event == AVAHI_BROWSER_FAILURE) {
      log_error("browsing failed", avahi_client_errno(avahi_service_browser_get_client(browser)));
    }
    if (!now) return;
    if (!b.in_burst) return deliver(b, std::move(*now), false);
    auto earlier = std::exchange(b.held, std::move(now));
    if (earlier) deliver(b, std::move(*earlier), true);
  }

  void start_resolver(Resolve& r) {
    r.resolver = avahi_service_resolver_new(
        client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, r.service->name.c_str(),
        to_avahi(r.service->type).c_str(), domain_or_default(to_avahi(r.service->domain)),
        AVAHI_PROTO_INET, AvahiLookupFlags(0), resolved, this);
    if (!r.resolver) log_error("cannot resolve", avahi_client_errno(client_));
  }

  static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                       AvahiResolverEvent event, const char*, const char*, const char*,
                       const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                       AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<Engine*>(userdata);
    auto it = self->resolves_.begin();
    while (it != self->resolves_.end() && it->resolver != resolver) ++it;
    if (it == self->resolves_.end()) return;
    if (event != AVAHI_RESOLVER_FOUND || address->proto != AVAHI_PROTO_INET) {
      // Only the time-out ends a resolve: another try may still answer.
      avahi_service_resolver_free(resolver);
      it->resolver = nullptr;
      return;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = address->data.ipv4.address;  // already in network order
    auto* bytes = reinterpret_cast<const uint8_t*>(&sin);
    it->service->addresses = {std::vector<uint8_t>(bytes, bytes + sizeof sin)};
    auto service = it->service;
    auto callback = std::move(it->resolved);
    self->finish(&*it);
    if (callback) callback(std::move(service));
  }

  // Ends a resolve, answered or timed out; nothing of it is called afterwards.
  void finish(Resolve* r) {
    if (r->resolver) avahi_service_resolver_free(r->resolver);
    r->deadline.stop();
    r->deadline.disconnect();
    resolves_.remove_if([r](const Resolve& each) { return &each == r; });
  }

  QtAvahiPoll poll_;
  AvahiClient* client_ = nullptr;
  QTimer reconnect_;
  bool told_no_bus_ = false;
  std::list<std::shared_ptr<Publication>> publications_;
  std::list<std::shared_ptr<Browser>> browsers_;
  std::list<Resolve> resolves_;
};

// What the core holds for a publication or a browser: ends it in the engine when
// dropped, unless the engine has gone first.
template <class Base, class Item, void (Engine::*end)(const std::shared_ptr<Item>&)>
class EngineHandle : public Base {
 public:
  EngineHandle(std::weak_ptr<Engine> engine, std::shared_ptr<Item> item)
      : engine_(std::move(engine)), item_(std::move(item)) {}
  ~EngineHandle() override {
    if (auto engine = engine_.lock()) (engine.get()->*end)(item_);
  }

 private:
  std::weak_ptr<Engine> engine_;
  std::shared_ptr<Item> item_;
};

using AvahiPublication =
    EngineHandle<platform::ServicePublication, Publication, &Engine::withdraw>;
using AvahiBrowser = EngineHandle<platform::ServiceBrowser, Browser, &Engine::stop>;

class AvahiDnsSd : public platform::DnsSd {
 public:
  AvahiDnsSd() { engine_->connect(); }

  std::unique_ptr<platform::ServiceBrowser> browse(const std::string& type,
                                                   const std::string& domain,
                                                   BrowseEvents events) override {
    Browser b;
    b.type = type;
    b.domain = domain;
    b.events = std::move(events);
    return std::make_unique<AvahiBrowser>(engine_, engine_->browse(std::move(b)));
  }

  void resolve(NetServiceRef service, double timeout_seconds,
               std::function<void(NetServiceRef)> resolved) override {
    engine_->resolve(std::move(service), timeout_seconds, std::move(resolved));
  }

  std::unique_ptr<platform::ServicePublication> publish(const std::string& name,
                                                        const std::string& type,
                                                        const std::string& domain,
                                                        uint16_t port) override {
    return std::make_unique<AvahiPublication>(
        engine_, engine_->publish(Publication{name, type, domain, port, nullptr}));
  }

  bool daemon_running() const override { return engine_->daemon_running(); }
  std::string daemon_name() const override { return "Avahi"; }
  std::optional<in_addr> lookup_ipv4(const std::string& host_name) override {
    return avahi_lookup_ipv4(host_name);
  }

 private:
  std::shared_ptr<Engine> engine_ = std::make_shared<Engine>();
};

}  // namespace

std::unique_ptr<platform::DnsSd> make_avahi_dns_sd() { return std::make_unique<AvahiDnsSd>(); }

}  // namespace kw::linux_platform
