/*
 * Stands in for the desktop's services with plain values: calls from the core change public fields
 * or journal an entry, and the test reads those or scripts the answers. Objects handed out, such
 * as browsers, publications and displays, keep references to their service and the journal and
 * undo their effect when destroyed, so both must outlive them. Discovery results do not arrive by
 * themselves; the test calls the stored functions. The clipboard guards its contents with a mutex
 * and raises its change count with each change.
 */
#include "platform/sim/sim_desktop.h"

#include <algorithm>
#include <fstream>

#include "base/byte_order.h"
#include "platform/raster_formats.h"

namespace kw::sim {

using platform::PasteboardType;

bool SimStatusItem::set_symbol_image(const std::string& symbol, const std::string& description) {
  // An unknown name leaves the earlier image and description as they were.
  if (!known_symbols.empty() && !known_symbols.count(symbol)) return false;
  image = symbol;
  image_description = description;
  return true;
}

std::unique_ptr<platform::StatusItem> SimUserInterface::new_status_item() {
  journal_.add("ui.status_item");
  auto item = std::make_unique<SimStatusItem>();
  // Not owned: the caller holds the item, and the pointer is good only as long as the caller keeps
  // it.
  status_item = item.get();
  return item;
}

void SimUserInterface::set_main_menu(std::shared_ptr<platform::Menu> menu) {
  journal_.add("ui.main_menu");
  main_menu = std::move(menu);
}

platform::AlertResult SimUserInterface::run_alert(const platform::Alert& alert) {
  journal_.add("ui.alert");
  alerts_shown.push_back(alert);
  // With no scripted answer left, the alert closes as if the first button were pressed with the
  // text field untouched.
  if (alert_answers.empty())
    return {platform::kAlertFirstButton, alert.text_field ? alert.text_field->text : ""};
  auto answer = alert_answers.front();
  alert_answers.pop_front();
  return answer;
}

namespace {
constexpr std::string_view kIhdr = "IHDR";
// Offsets from the start of a PNG file: an 8-byte signature and a 4-byte chunk length put the
// chunk type at 12, then follow width at 16 and height at 20, four bytes each, ending at 24.
constexpr size_t kIhdrTypeAt = 12, kIhdrWidthAt = 16, kIhdrHeightAt = 20, kIhdrEnd = 24;

// Carries the file's encoded bytes unchanged from decode_image_file() to set_image(); no pixels
// are ever produced.
struct SimDecodedImage : platform::DecodedImage {
  explicit SimDecodedImage(std::vector<uint8_t> encoded) : bytes(std::move(encoded)) {}
  std::vector<uint8_t> bytes;
};
}  // namespace

int64_t SimPasteboard::change_count() {
  std::lock_guard lock(mutex_);
  return count_;
}

std::optional<std::string> SimPasteboard::string() {
  std::lock_guard lock(mutex_);
  return text_;
}

std::optional<std::vector<uint8_t>> SimPasteboard::data(PasteboardType type) {
  std::lock_guard lock(mutex_);
  auto it = data_.find(type);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

// Counts as a change of its own, so clear_contents() followed by set_string() raises the count by
// 2, while put_string() raises it by 1.
void SimPasteboard::clear_contents() {
  std::lock_guard lock(mutex_);
  text_.reset();
  data_.clear();
  ++count_;
}

// Leaves image data in place, unlike put_string(); a caller that wants the text alone calls
// clear_contents() first.
bool SimPasteboard::set_string(std::string_view utf8) {
  std::lock_guard lock(mutex_);
  text_ = std::string(utf8);
  ++count_;
  return true;
}

// Works on the file alone and takes no lock, as the clipboard does not change until set_image().
platform::ImageDecoding SimPasteboard::decode_image_file(const std::string& path,
                                                         uint64_t max_pixels) {
  using Outcome = platform::ImageDecoding::Outcome;
  // Opened at its end so that tellg() gives the size. A file that cannot be opened yields no bytes
  // and so ends as NotPng.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(file ? size_t(file.tellg()) : 0);
  file.seekg(0);
  file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  platform::ImageDecoding result;
  if (!platform::is_png(bytes)) {
    result.outcome = Outcome::NotPng;
    return result;
  }
  // A file with the signature but no readable IHDR skips the size check and still counts as
  // decoded, so a test can use the bare 8-byte signature as an image.
  if (bytes.size() >= kIhdrEnd && platform::has_bytes_at(bytes, kIhdrTypeAt, kIhdr)) {
    result.width = load_be32(bytes.data() + kIhdrWidthAt);
    result.height = load_be32(bytes.data() + kIhdrHeightAt);
    // Widened to 64 bits before multiplying: 100000 by 100000 is 10,000,000,000, which would wrap
    // in 32 bits. An image of exactly max_pixels passes, and one that is too large still reports
    // its width and height.
    if (uint64_t(result.width) * result.height > max_pixels) {
      result.outcome = Outcome::TooLarge;
      return result;
    }
  }
  result.outcome = Outcome::Decoded;
  result.image = std::make_unique<SimDecodedImage>(std::move(bytes));
  return result;
}

void SimPasteboard::set_image(std::unique_ptr<platform::DecodedImage> image) {
  // The cast is unchecked, so the image must come from this class's decode_image_file(). Its bytes
  // are moved out below.
  auto& decoded = static_cast<SimDecodedImage&>(*image);
  std::lock_guard lock(mutex_);
  text_.reset();
  data_.clear();
  data_[PasteboardType::Png] = std::move(decoded.bytes);
  ++count_;
}

// Marks the data as PNG without converting it: the 6 bytes "GIF89a" become 14, the 8-byte
// signature and then the input. A test can therefore recognise its own data after the signature.
// PNG input gets a second signature in front.
std::optional<std::vector<uint8_t>> SimPasteboard::png_from_image_data(
    std::span<const uint8_t> encoded) {
  if (!platform::raster_format_of(encoded)) return std::nullopt;
  std::vector<uint8_t> png(platform::kPngMagic.begin(), platform::kPngMagic.end());
  png.insert(png.end(), encoded.begin(), encoded.end());
  return png;
}

void SimPasteboard::put_string(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  data_.clear();
  ++count_;
}

// Replaces the whole clipboard, so one type is on offer afterwards, and does so as a single
// change.
void SimPasteboard::put_data(PasteboardType type, std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  text_.reset();
  data_.clear();
  data_[type] = std::move(bytes);
  ++count_;
}

// Handlers are kept for the life of the workspace and run in the order they were added.
void SimWorkspace::on_application_launched_or_terminated(std::function<void()> handler) {
  handlers.push_back(std::move(handler));
}

bool SimWorkspace::open_folder(const std::string& path) {
  opened.push_back(path);
  return true;
}

// Journals the read even when the key is absent. The pointer leads into the map and must be used
// before that entry is changed or removed.
const SimSettings::Value* SimSettings::read(std::string_view key) {
  journal_.add("settings.read " + std::string(key));
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

void SimSettings::write(std::string_view key, Value value) {
  journal_.add("settings.write " + std::string(key));
  // The new value replaces the old one along with its type, so a key that held a text can become
  // an integer.
  values.insert_or_assign(std::string(key), std::move(value));
}

std::optional<int64_t> SimSettings::integer(std::string_view key) {
  const Value* v = read(key);
  if (!v) return std::nullopt;
  if (auto* i = std::get_if<int64_t>(v)) return *i;
  // A stored boolean reads as 1 or 0, but a text such as "5" is not parsed and gives none.
  if (auto* b = std::get_if<bool>(v)) return *b ? 1 : 0;
  return std::nullopt;
}

std::optional<bool> SimSettings::boolean(std::string_view key) {
  const Value* v = read(key);
  if (!v) return std::nullopt;
  if (auto* b = std::get_if<bool>(v)) return *b;
  // Any integer other than 0 reads as true, so 2 is true.
  if (auto* i = std::get_if<int64_t>(v)) return *i != 0;
  return std::nullopt;
}

std::optional<std::string> SimSettings::text(std::string_view key) {
  const Value* v = read(key);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

std::optional<std::vector<std::string>> SimSettings::text_list(std::string_view key) {
  const Value* v = read(key);
  if (!v) return std::nullopt;
  // A single text is not split at commas: "a,b" gives one entry. A stored list, by contrast, reads
  // as none through text().
  if (auto* s = std::get_if<std::string>(v)) return std::vector<std::string>{*s};
  if (auto* list = std::get_if<std::vector<std::string>>(v)) return *list;
  return std::nullopt;
}

void SimSettings::set_integer(std::string_view key, int64_t value) { write(key, value); }
void SimSettings::set_boolean(std::string_view key, bool value) { write(key, value); }
void SimSettings::set_text(std::string_view key, std::string_view value) {
  write(key, std::string(value));
}

namespace {
class SimBrowser : public platform::ServiceBrowser {
 public:
  SimBrowser(SimDnsSd& owner, Journal& journal) : owner_(owner), journal_(journal) {}
  ~SimBrowser() override {
    journal_.add("dnssd.browse.stop");
    // Drops the callbacks so the test cannot announce services to a listener that is gone. It
    // resets whatever is stored, so a browser has to go before the next browse() begins.
    owner_.events = {};
  }

 private:
  SimDnsSd& owner_;
  Journal& journal_;
};

class SimPublication : public platform::ServicePublication {
 public:
  SimPublication(SimDnsSd& owner, Journal& journal, std::string entry)
      : owner_(owner), journal_(journal), entry_(std::move(entry)) {}
  ~SimPublication() override {
    journal_.add("dnssd.unpublish");
    auto& p = owner_.published;
    // Removes one matching entry, so of two identical publications the other stays listed. The
    // entry must still be there, as erase() needs a real element; tests should only read the list.
    p.erase(std::find(p.begin(), p.end(), entry_));
  }

 private:
  SimDnsSd& owner_;
  Journal& journal_;
  std::string entry_;
};
}  // namespace

std::unique_ptr<platform::ServiceBrowser> SimDnsSd::browse(const std::string& type,
                                                           const std::string& domain,
                                                           platform::BrowseEvents e) {
  journal_.add("dnssd.browse " + type + " " + domain);
  events = std::move(e);
  return std::make_unique<SimBrowser>(*this, journal_);
}

// Keeps the request and returns; the timeout is ignored, and nothing is called back until the test
// runs the stored function.
void SimDnsSd::resolve(platform::NetServiceRef service, double,
                       std::function<void(platform::NetServiceRef)> resolved) {
  pending_resolves.emplace_back(std::move(service), std::move(resolved));
}

std::unique_ptr<platform::ServicePublication> SimDnsSd::publish(const std::string& name,
                                                                const std::string& type,
                                                                const std::string& domain,
                                                                uint16_t port) {
  journal_.add("dnssd.publish");
  // Joined with spaces: "Desk", "_demo._tcp", "local." and 7000 give "Desk _demo._tcp local.
  // 7000". The publication keeps the same text to find its entry again.
  std::string entry = name + " " + type + " " + domain + " " + std::to_string(port);
  published.push_back(entry);
  return std::make_unique<SimPublication>(*this, journal_, entry);
}

bool SimLoginItem::write(const std::string& executable) {
  journal_.add("login_item.write");
  // The attempt is journalled before it fails, and the earlier content stays.
  if (fail_writes) return false;
  file = executable;
  return true;
}

bool SimLoginItem::remove() {
  journal_.add("login_item.remove");
  if (!fail_removal) file.reset();
  // Answers whether the file is gone, not whether this call removed it: true when there was none
  // to begin with, even with fail_removal set.
  return !file;
}

std::optional<uint32_t> SimPower::create_assertion(const std::string&, const std::string&) {
  // A refused assertion leaves no journal entry and uses up no id.
  if (fail) return std::nullopt;
  journal_.add("power.create");
  held.insert(next_);
  return next_++;
}

void SimPower::release_assertion(uint32_t id) {
  journal_.add("power.release");
  // An id that is not held is ignored here, though the call is still journalled.
  held.erase(id);
}

bool SimVirtualDisplays::can_make_mode(const platform::VirtualDisplayMode& mode) {
  return !failing_widths.count(mode.width);
}

namespace {
// Counts itself in the owner's live total from construction to destruction, so the test can see
// whether a display was leaked or dropped too soon.
class SimDisplay : public platform::VirtualDisplay {
 public:
  SimDisplay(SimVirtualDisplays& owner, Journal& journal) : owner_(owner), journal_(journal) {
    ++owner_.live;
  }
  ~SimDisplay() override {
    --owner_.live;
    journal_.add("vdisplay.remove");
  }
  uint32_t display_id() const override { return 77; }
  bool apply_settings(const platform::VirtualDisplaySettings& s) override {
    // A refusal leaves the owner's last applied settings unchanged.
    if (owner_.fail_apply) return false;
    owner_.applied = s;
    return true;
  }

 private:
  SimVirtualDisplays& owner_;
  Journal& journal_;
};
}  // namespace

std::unique_ptr<platform::VirtualDisplay> SimVirtualDisplays::create(
    const platform::VirtualDisplayDescriptor&) {
  // Null without a journal entry, so a "vdisplay.create" entry means a display was really made.
  if (!available) return nullptr;
  journal_.add("vdisplay.create");
  return std::make_unique<SimDisplay>(*this, journal_);
}

}  // namespace kw::sim
