#include "platform/linux/pulse/pulse_virtual_mic_setup.h"

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "base/file_writes.h"
#include "base/mutex.h"
#include "platform/linux/pulse/pulse_client_properties.h"

namespace kw::linux_platform {

UserConfigEnvironment UserConfigEnvironment::of_process() {
  auto get = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  UserConfigEnvironment env{get("PULSE_CONFIG_PATH"), get("XDG_CONFIG_HOME"), get("HOME")};
  if (env.home.empty()) {
    std::vector<char> buffer(16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
      env.home = found->pw_dir;
  }
  return env;
}

namespace virtual_mic {

namespace {

constexpr char kSystemScript[] = "/etc/pulse/default.pa";
constexpr char kBlockBegin[] = "### Kestrowin virtual microphone: begin";
constexpr char kBlockEnd[] = "### Kestrowin virtual microphone: end";

std::string pulseaudio_block() {
  return std::string(kBlockBegin) +
         "\n"
         "# \"BlackHole 2ch\": an output, and an input of what plays into it. Delete this\n"
         "# block to remove them at the next start. A failure here must not stop the server.\n"
         ".nofail\n"
         "load-module module-null-sink " +
         null_sink_arguments(SoundServer::PulseAudio) +
         "\n"
         "load-module module-remap-source " +
         remap_source_arguments() + "\n" + kBlockEnd + "\n";
}

// Whether some line of text is exactly `line` (a trailing CR or blank aside).
bool has_line(const std::string& text, const std::string& line) {
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    if (at > 0 && text[at - 1] != '\n') continue;
    size_t end = at + line.size();
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t' || text[end] == '\r')) ++end;
    if (end == text.size() || text[end] == '\n') return true;
  }
  return false;
}

// A string in PipeWire's configuration syntax (JSON's quoting).
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::string null_sink_arguments(SoundServer server) {
  return std::string("sink_name=") + kSinkName + " rate=48000 channels=2" +
         (server == SoundServer::PulseAudio ? " norewinds=1" : "") +
         " sink_properties='device.description=\"" + kDescription + "\"'";
}

std::string remap_source_arguments(const std::string& sink) {
  return std::string("source_name=") + kSourceName + " master=" + sink +
         ".monitor channels=1 master_channel_map=front-left channel_map=mono"
         " source_properties='device.description=\"" + kDescription + "\"'";
}

// PulseAudio's manual names ~/.config/pulse/default.pa. The daemon itself (16.1, as
// traced) looks for $PULSE_CONFIG_PATH/default.pa when that is set, else for
// ~/.pulse/default.pa and then ~/.config/pulse/default.pa; it never consults
// XDG_CONFIG_HOME for it. We follow the daemon. (PULSE_SCRIPT would name a whole other script; a
// session's daemon does not have it set.)
std::string pulseaudio_user_script_path(const UserConfigEnvironment& env,
                                        bool legacy_script_exists) {
  if (!env.pulse_config_path.empty()) return env.pulse_config_path + "/default.pa";
  if (env.home.empty()) return {};
  return env.home + (legacy_script_exists ? "/.pulse/default.pa" : "/.config/pulse/default.pa");
}

std::string pipewire_drop_in_path(const UserConfigEnvironment& env) {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as PipeWire does.
  std::string base = !env.xdg_config_home.empty() && env.xdg_config_home[0] == '/'
                         ? env.xdg_config_home
                         : (env.home.empty() ? "" : env.home + "/.config");
  if (base.empty()) return {};
  return base + "/pipewire/pipewire-pulse.conf.d/kestrowin-virtual-mic.conf";
}

std::optional<std::string> pulseaudio_user_script_text(const std::optional<std::string>& current) {
  if (!current)  // the user's script replaces the system one, so it runs that first
    return std::string(
               "# This user's PulseAudio start-up script. It replaces the system one, so it\n"
               "# runs that first.\n.include ") +
           kSystemScript + "\n\n" + pulseaudio_block();
  if (has_line(*current, kBlockBegin)) return std::nullopt;
  std::string text = *current;
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!text.empty()) text += '\n';
  return text + pulseaudio_block();
}

std::optional<std::string> pipewire_drop_in_text(const std::optional<std::string>& current) {
  std::string text =
      "# Kestrowin's virtual microphone \"BlackHole 2ch\": an output, and an input of what\n"
      "# plays into it. Delete this file to remove them at the next start.\n"
      "pulse.cmd = [\n"
      "  { cmd = \"load-module\" args = " +
      quoted("module-null-sink " + null_sink_arguments(SoundServer::PipeWire)) +
      " flags = [ nofail ] }\n"
      "  { cmd = \"load-module\" args = " +
      quoted("module-remap-source " + remap_source_arguments()) +
      " flags = [ nofail ] }\n"
      "]\n";
  if (current == text) return std::nullopt;
  return text;
}

}  // namespace virtual_mic

namespace {

using namespace virtual_mic;
using Clock = std::chrono::steady_clock;

std::string error_text(int error) { return std::strerror(error); }

// A path as the user knows it: the home folder shown as "~".
std::string shown(const std::string& path, const std::string& home) {
  if (!home.empty() && home != "/" && path.compare(0, home.size(), home) == 0 &&
      (path.size() == home.size() || path[home.size()] == '/'))
    return "~" + path.substr(home.size());
  return path;
}

struct ConfigFile {
  std::string path;  // symbolic links resolved: the file that is really written
  std::optional<std::string> content;  // none: no such file yet
  mode_t mode = 0644;
};

// Reads the file at `path`; an error text when it cannot be read (a missing one can).
std::optional<std::string> read_config(const std::string& path, ConfigFile& file) {
  file.path = path;
  struct stat link;
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // Writing through the link keeps it (a dotfiles checkout, say) instead of
    // replacing it with a plain file.
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return error_text(errno);
    file.path = real;
    std::free(real);
  }
  int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A folder on the way that is not one: nothing to read; creating it will fail.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return error_text(errno);
  }
  struct stat st;
  int error = 0;
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode))
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  std::string content;
  char chunk[8192];
  while (!error) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    content.append(chunk, size_t(n));
  }
  close(fd);
  if (error) return error_text(error);
  file.mode = st.st_mode & 07777;
  file.content = std::move(content);
  return std::nullopt;
}

// mkdir -p, new folders private to the user; 0 or the errno.
int make_dirs(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (int error = make_dirs(dir.substr(0, slash))) return error;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

struct Endpoint {
  std::string name;
  std::string description;
  bool monitor = false;
};

struct ServerState {
  std::string server_name;
  std::vector<Endpoint> sinks;
  std::vector<Endpoint> sources;
};

template <class Info>
Endpoint endpoint_of(const Info& info) {
  Endpoint e;
  e.name = info.name ? info.name : "";
  // The description is the device.description property; PipeWire fills the
  // field from its node description and may leave the property out.
  const char* described = pa_proplist_gets(info.proplist, PA_PROP_DEVICE_DESCRIPTION);
  e.description = described ? described : info.description ? info.description : "";
  return e;
}

const Endpoint* find_described(const std::vector<Endpoint>& list) {
  for (const Endpoint& e : list)
    if (!e.monitor && e.description == kDescription) return &e;
  return nullptr;
}

// One short conversation with the server on a main loop that the calling thread
// runs itself; every wait ends after kAnswerTimeout.
class PulseSession {
 public:
  explicit PulseSession(const std::string& server) : server_(server) {
    loop_ = pa_mainloop_new();
    if (!loop_) return;
    pa_proplist* props = new_client_properties();
    context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Kestrowin", props);
    pa_proplist_free(props);
    if (context_) pa_context_set_state_callback(context_, &PulseSession::on_state, this);
  }

  ~PulseSession() {
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  // Why there is no connection, or none.
  std::optional<std::string> connect() {
    if (!context_) return "cannot start the sound client";
    // A tray program never spawns a sound server of its own.
    if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return connect_error();
    if (!run_until([this] { return ready_; })) return failed_ ? connect_error() : lost();
    return std::nullopt;
  }

  // Why the last request failed.
  std::string why() const { return why_; }

  std::optional<ServerState> read_state() {
    struct Request {
      ServerState state;
      int pending = 3;
      bool failed = false;
    } request;
    auto on_server = [](pa_context*, const pa_server_info* info, void* p) {
      auto* r = static_cast<Request*>(p);
      if (info && info->server_name) r->state.server_name = info->server_name;
      r->failed |= !info;
      --r->pending;
    };
    auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* p) {
      auto* r = static_cast<Request*>(p);
      if (eol == 0 && info) {
        r->state.sinks.push_back(endpoint_of(*info));
        return;
      }
      r->failed |= eol < 0;
      --r->pending;
    };
    auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* p) {
      auto* r = static_cast<Request*>(p);
      if (eol == 0 && info) {
        Endpoint e = endpoint_of(*info);
        e.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        r->state.sources.push_back(std::move(e));
        return;
      }
      r->failed |= eol < 0;
      --r->pending;
    };
    pa_operation* ops[] = {
        pa_context_get_server_info(context_, on_server, &request),
        pa_context_get_sink_info_list(context_, on_sink, &request),
        pa_context_get_source_info_list(context_, on_source, &request),
    };
    bool ok = finish(ops, [&] { return request.pending == 0; });
    if (ok && request.failed) {
      why_ = "the sound server does not list its devices";
      return std::nullopt;
    }
    if (!ok) return std::nullopt;
    return std::move(request.state);
  }

  // The new module's index, or none (why() says why).
  std::optional<uint32_t> load_module(const char* name, const std::string& arguments) {
    struct Request {
      bool done = false;
      uint32_t index = PA_INVALID_INDEX;
    } request;
    pa_operation* op[] = {pa_context_load_module(
        context_, name, arguments.c_str(),
        [](pa_context*, uint32_t index, void* p) {
          auto* r = static_cast<Request*>(p);
          r->index = index;
          r->done = true;
        },
        &request)};
    if (!finish(op, [&] { return request.done; })) return std::nullopt;
    if (request.index == PA_INVALID_INDEX) {
      why_ = std::string("cannot load ") + name + ": " + pa_strerror(pa_context_errno(context_));
      return std::nullopt;
    }
    return request.index;
  }

  bool unload_module(uint32_t index) {
    struct Request {
      bool done = false;
      bool ok = false;
    } request;
    pa_operation* op[] = {pa_context_unload_module(
        context_, index,
        [](pa_context*, int success, void* p) {
          auto* r = static_cast<Request*>(p);
          r->ok = success != 0;
          r->done = true;
        },
        &request)};
    return finish(op, [&] { return request.done; }) && request.ok;
  }

 private:
  static void on_state(pa_context* context, void* p) {
    auto* self = static_cast<PulseSession*>(p);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        self->ready_ = true;
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->failed_ = true;
        break;
      default:
        break;
    }
  }

  std::string connect_error() const {
    switch (pa_context_errno(context_)) {
      case PA_ERR_CONNECTIONREFUSED:
      case PA_ERR_INVALIDSERVER:
      case PA_ERR_NOENTITY:
        return "no sound server";
      default:
        return std::string("cannot connect to the sound server: ") +
               pa_strerror(pa_context_errno(context_));
    }
  }

  std::string lost() const {
    return failed_ ? "the sound server went away" : "the sound server does not answer";
  }

  // Runs the loop until done() holds, the connection fails or the time is up.
  bool run_until(const std::function<bool()>& done) {
    if (!loop_) return false;
    auto deadline = Clock::now() + kAnswerTimeout;
    while (!done()) {
      if (failed_) return false;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (pa_mainloop_prepare(loop_, int(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0)
        return false;
    }
    return true;
  }

  // Waits for operations issued together; cancels what is left when that fails.
  template <size_t N>
  bool finish(pa_operation* (&ops)[N], const std::function<bool()>& done) {
    bool issued = true;
    for (pa_operation* op : ops) issued &= op != nullptr;
    bool ok = issued && run_until(done);
    if (!issued)
      why_ = std::string("the sound server refused: ") + pa_strerror(pa_context_errno(context_));
    else if (!ok)
      why_ = lost();
    for (pa_operation* op : ops) {
      if (!op) continue;
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    return ok;
  }

  const std::string server_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
  bool failed_ = false;
  std::string why_;
};

class PulseVirtualMicSetup final : public platform::VirtualMicSetup {
 public:
  PulseVirtualMicSetup(std::string server, UserConfigEnvironment env)
      : server_(std::move(server)), env_(std::move(env)) {}

  // One at a time: two at once would both load the device.
  std::optional<std::string> install() override KW_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    PulseSession session(server_);
    if (auto why = session.connect()) return why;
    auto state = session.read_state();
    if (!state) return session.why();
    const Endpoint* sink = find_described(state->sinks);
    const Endpoint* source = find_described(state->sources);
    // Present, from us or from elsewhere: nothing to load, and nothing to keep
    // either, since keeping it a second time would load it twice at start.
    if (sink && source) return std::nullopt;

    // The configuration is read first: what cannot be read fails before the server
    // is touched.
    bool pipewire = state->server_name.find("PipeWire") != std::string::npos;
    std::string path = pipewire ? pipewire_drop_in_path(env_) : pulseaudio_script_path();
    if (path.empty()) return "cannot find the home folder";
    ConfigFile file;
    if (auto error = read_config(path, file))
      return "cannot read " + shown(path, env_.home) + ": " + *error;
    std::optional<std::string> text =
        pipewire ? pipewire_drop_in_text(file.content) : pulseaudio_user_script_text(file.content);
    if (text)
      if (int error = make_dirs(folder_of(file.path)))
        return "cannot create " + shown(folder_of(file.path), env_.home) + ": " + error_text(error);

    std::vector<uint32_t> loaded;
    auto undo = [&](std::string why) {
      for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) session.unload_module(*it);
      return why;
    };
    std::string sink_name = sink ? sink->name : kSinkName;
    if (!sink) {
      auto index = session.load_module(
          "module-null-sink",
          null_sink_arguments(pipewire ? SoundServer::PipeWire : SoundServer::PulseAudio));
      if (!index) return undo(session.why());
      loaded.push_back(*index);
    }
    if (!source) {
      auto index = session.load_module("module-remap-source", remap_source_arguments(sink_name));
      if (!index) return undo(session.why());
      loaded.push_back(*index);
    }
    if (auto why = wait_until_present(session)) return undo(*why);

    if (text)
      if (int error = replace_file(file.path, *text, file.mode))
        return undo("cannot write " + shown(file.path, env_.home) + ": " + error_text(error));
    return std::nullopt;
  }

 private:
  std::string pulseaudio_script_path() const {
    struct stat st;
    bool legacy = env_.pulse_config_path.empty() && !env_.home.empty() &&
                  stat((env_.home + "/.pulse/default.pa").c_str(), &st) == 0;
    return pulseaudio_user_script_path(env_, legacy);
  }

  // Modules answer once loaded, but PipeWire makes their nodes a moment later.
  static std::optional<std::string> wait_until_present(PulseSession& session) {
    auto deadline = Clock::now() + kAnswerTimeout;
    for (;;) {
      auto state = session.read_state();
      if (!state) return session.why();
      if (find_described(state->sinks) && find_described(state->sources)) return std::nullopt;
      if (Clock::now() >= deadline) return "the virtual device did not appear";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const std::string server_;
  const UserConfigEnvironment env_;
  Mutex mutex_;
};

}  // namespace

std::unique_ptr<platform::VirtualMicSetup> make_pulse_virtual_mic_setup() {
  return make_pulse_virtual_mic_setup(std::string());
}

std::unique_ptr<platform::VirtualMicSetup> make_pulse_virtual_mic_setup(const std::string& server) {
  return make_pulse_virtual_mic_setup(server, UserConfigEnvironment::of_process());
}

std::unique_ptr<platform::VirtualMicSetup> make_pulse_virtual_mic_setup(
    const std::string& server, UserConfigEnvironment env) {
  return std::make_unique<PulseVirtualMicSetup>(server, std::move(env));
}

}  // namespace kw::linux_platform
