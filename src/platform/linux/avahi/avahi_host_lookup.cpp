/*
 * Runs a private Avahi session inside one blocking call: a simple poll, a client on it and a
 * resolver on the client are made in that order. The calling thread then drives the poll until the
 * resolver's callback fills a record on its stack or the deadline passes. The resolver goes first
 * in the clean-up, then the client, then the poll they ran on.
 */
#include "platform/linux/avahi/avahi_host_lookup.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

namespace kw::linux_platform {

namespace {

struct Lookup {
  bool done = false;
  std::optional<in_addr> address;
};

void on_resolved(AvahiHostNameResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                 const char*, const AvahiAddress* found, AvahiLookupResultFlags, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  // A failure event counts as done too, so a name that is not found ends the wait early with no
  // address.
  lookup->done = true;
  if (event == AVAHI_RESOLVER_FOUND && found && found->proto == AVAHI_PROTO_INET) {
    in_addr address{};
    address.s_addr = found->data.ipv4.address;  // network order, as in_addr keeps it
    lookup->address = address;
  }
}

}  // namespace

std::optional<in_addr> avahi_lookup_ipv4(const std::string& name,
                                         std::chrono::milliseconds within) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + within;
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (!poll) return std::nullopt;
  int error = 0;
  // Without AVAHI_CLIENT_NO_FAIL: no daemon is an answer at once, not a wait.
  AvahiClient* client =
      avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
  Lookup lookup;
  AvahiHostNameResolver* resolver =
      client ? avahi_host_name_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                            name.c_str(), AVAHI_PROTO_INET, AvahiLookupFlags(0),
                                            on_resolved, &lookup)
             : nullptr;
  while (resolver && !lookup.done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The wait shrinks with each wake: 3000 ms allowed and 1200 gone leaves 1800. Zero or less
    // must stop here, since a negative wait would block without limit.
    if (left.count() <= 0 || avahi_simple_poll_iterate(poll, int(left.count())) != 0) break;
  }
  if (resolver) avahi_host_name_resolver_free(resolver);
  if (client) avahi_client_free(client);
  avahi_simple_poll_free(poll);
  return lookup.address;
}

}  // namespace kw::linux_platform
