#pragma once
// Writing files whole: every byte or an error, and replacing a file so that a
// reader sees the old content or the new, never part of either.
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kw {

// Writes every byte, resuming after short writes and signals; 0 or the errno.
int write_all(int fd, std::span<const uint8_t> bytes);
int write_all(int fd, std::string_view text);

// Replaces `path` (its folder exists) with `text` and the given mode: a hidden
// temporary file beside it, flushed to disk and renamed over it, then the folder
// flushed so the rename lasts. Until the rename the old file is untouched; after
// a failure nothing of the attempt is left. 0 or the errno.
int replace_file(const std::string& path, std::string_view text, mode_t mode);

}  // namespace kw
