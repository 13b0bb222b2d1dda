#include "platform/linux/proc/proc_watcher.h"

#include <unistd.h>

#include <algorithm>

namespace kw::linux_platform {

namespace {

// Launchers and wrapper scripts exec within milliseconds; two seconds leaves
// room for a loaded machine.
constexpr uint64_t kSettleSeconds = 2;

bool visibly_differs(const ProcProcess& before, const ProcProcess& after) {
  if (before.application != after.application) return true;
  return before.application &&
         (before.start_time != after.start_time || before.identifier != after.identifier);
}

bool same_listing(const std::vector<ProcListing>& listing, const auto& entries) {
  return listing.size() == entries.size() &&
         std::equal(listing.begin(), listing.end(), entries.begin(), [](auto& l, auto& e) {
           return l.pid == e.listing.pid && l.inode == e.listing.inode;
         });
}

}  // namespace

ProcWatcher::ProcWatcher(std::string root, uid_t uid) : reader_(std::move(root), uid) {}

void ProcWatcher::read_into(Entry& entry) {
  auto process = reader_.read(entry.listing.pid);
  if (!process) {
    // Gone already (the next listing drops it) or never readable (hidden by
    // hidepid): either way not an application, and not worth reading again.
    entry.process = ProcProcess{};
    entry.settled = true;
    return;
  }
  entry.process = std::move(*process);
  settle(entry);
}

void ProcWatcher::settle(Entry& entry) {
  if (!now_read_) {
    now_ = reader_.uptime_ticks();
    now_read_ = true;
  }
  static const uint64_t settle_ticks = kSettleSeconds * uint64_t(sysconf(_SC_CLK_TCK));
  // Without a clock nothing can be told apart as young; nothing is read again.
  entry.settled = !now_ || entry.process.start_time + settle_ticks <= *now_;
}

bool ProcWatcher::read_again(Entry& entry) {
  const ProcProcess before = std::move(entry.process);
  read_into(entry);
  return visibly_differs(before, entry.process);
}

bool ProcWatcher::look_again_if_young(Entry& entry) {
  if (entry.settled) return false;
  const pid_t pid = entry.listing.pid;
  if (reader_.executable(pid) != entry.process.executable ||
      (entry.process.exec_pending && !reader_.exec_pending(pid)))
    return read_again(entry);
  settle(entry);
  return false;
}

bool ProcWatcher::refresh() {
  if (!reader_.list(listing_)) return false;  // never opened: nothing was ever listed
  auto by_pid = [](const ProcListing& a, const ProcListing& b) { return a.pid < b.pid; };
  if (!std::is_sorted(listing_.begin(), listing_.end(), by_pid))
    std::sort(listing_.begin(), listing_.end(), by_pid);
  now_read_ = false;
  bool changed = false;

  if (same_listing(listing_, entries_)) {
    // The usual case: the same processes as last time.
    if (unsettled_ == 0) return false;
    for (Entry& entry : entries_) changed |= look_again_if_young(entry);
  } else {
    next_.clear();
    size_t old = 0;
    for (const ProcListing& listed : listing_) {
      for (; old < entries_.size() && entries_[old].listing.pid < listed.pid; ++old)
        changed |= entries_[old].process.application;  // gone
      if (old < entries_.size() && entries_[old].listing.pid == listed.pid) {
        Entry& entry = entries_[old++];
        if (entry.listing.inode != listed.inode) {
          // Another process under the same pid, or the same one under a new inode.
          entry.listing = listed;
          changed |= read_again(entry);
        } else {
          changed |= look_again_if_young(entry);
        }
        next_.push_back(std::move(entry));
        continue;
      }
      Entry entry{.listing = listed, .settled = false, .process = {}};
      read_into(entry);
      changed |= entry.process.application;
      next_.push_back(std::move(entry));
    }
    for (; old < entries_.size(); ++old) changed |= entries_[old].process.application;
    std::swap(entries_, next_);
  }
  unsettled_ = size_t(std::ranges::count_if(entries_, [](const Entry& e) { return !e.settled; }));
  return changed;
}

std::vector<ProcApplication> ProcWatcher::applications() const {
  std::vector<ProcApplication> applications;
  for (const Entry& entry : entries_)
    if (entry.process.application)
      applications.push_back({entry.listing.pid, entry.process.identifier});
  return applications;
}

}  // namespace kw::linux_platform
