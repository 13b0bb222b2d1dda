#include "bridge/status_query.h"

#include <nlohmann/json.hpp>

#include "base/peer_text.h"
#include "bridge/client.h"
#include "bridge/protocol.h"
#include "services/host_status.h"

namespace kw {

std::optional<std::string> prompt_from_status(std::span<const uint8_t> reply) {
  auto status = nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
  if (!status.is_object()) return std::nullopt;  // a parse error is "discarded", not an object
  auto alert = status.find("modalAlert");
  if (alert == status.end()) return std::nullopt;
  bool set = alert->is_boolean() ? alert->get<bool>()
             : alert->is_number() ? alert->get<double>() != 0.0
                                  : false;
  if (!set) return std::nullopt;
  auto owner = status.find("modalOwner");
  if (owner == status.end() || !owner->is_string()) return std::nullopt;
  // The Host cuts its own label as short; a longer one, or control characters,
  // would reach the menu and the tooltip as they are.
  return displayable_peer_text(owner->get_ref<const std::string&>(), kModalOwnerBytes - 1);
}

HostStatusAnswer query_host_status(const sockaddr_in& host, uint16_t port) {
  uint8_t status = kBridgeStatusFailed;
  auto reply = bridge_exchange_with_addr(host, port, kBridgeOpStatus, {}, &status);
  if (!reply || reply->empty() || status != kBridgeStatusOk) return {};
  return {true, prompt_from_status(*reply)};
}

}  // namespace kw
