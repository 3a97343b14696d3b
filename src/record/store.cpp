// Station names, the record folder and run ids, and the store's making.
// The store's state and steps are in store_impl.hpp, each concern in a
// file of its own (store_folder, store_write, store_follow, store_queries;
// the memory they share in store_index).
#include "record/store.hpp"

#include <filesystem>
#include <random>

#include "core/platform.hpp"
#include "core/text.hpp"
#include "record/files.hpp"
#include "record/store_impl.hpp"

namespace pv::record {

namespace {

bool reservedName(std::string_view s) {
  auto upper = [](std::string_view t) {
    std::string u(t);
    for (char& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
  };
  std::string u = upper(s);
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  if ((u.size() == 4 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '0' &&
       u[3] <= '9'))
    return true;
  // COM¹, COM², COM³ and the same for LPT are reserved as well.
  if (u.size() == 5 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] == '\xc2' &&
      (u[4] == '\xb9' || u[4] == '\xb2' || u[4] == '\xb3'))
    return true;
  return false;
}

std::uint32_t codePoint(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]));
  };
  if (n == 2) return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
  if (n == 3) return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
}

// Characters past ASCII that a station name keeps: not the C1 controls, the
// no-break and soft hyphen, the general punctuation block (spaces, zero
// widths, direction marks, line separators), the ideographic space,
// variation selectors, the byte-order mark, the specials, the tags.
bool keepInName(std::uint32_t cp) {
  if (cp < 0xa1 || cp == 0xad) return false;
  if (cp >= 0x2000 && cp <= 0x206f) return false;
  if (cp == 0x3000 || (cp >= 0xfe00 && cp <= 0xfe0f) || cp == 0xfeff) return false;
  if (cp >= 0xfff0 && cp <= 0xffff) return false;
  return cp < 0xe0000;
}

}  // namespace

std::string stationName(std::string_view raw) {
  constexpr std::size_t maxBytes = 64;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    auto c = static_cast<unsigned char>(raw[i]);
    std::size_t n = c < 0x80 ? 1 : utf8Length(raw, i);
    std::string_view piece = "_";
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
      if (keep) piece = raw.substr(i, 1);
    } else if (n != 0 && keepInName(codePoint(raw, i, n))) {
      piece = raw.substr(i, n);
    }
    if (out.size() + piece.size() > maxBytes) break;
    out += piece;
    i += n == 0 ? 1 : n;
  }
  if (reservedName(out)) out += '_';
  if (out.empty()) out = "station";
  return out;
}

std::string thisStation() {
  std::string given = environment("ZORIVANTEL_PV_STATION");
  if (!given.empty()) return stationName(given);
  std::string host = computerName();
  return stationName(std::string_view(host).substr(0, host.find('.')));
}

std::expected<std::string, folderError> recordFolder(std::string_view given) {
  std::string named(given);
  if (named.empty()) named = environment("ZORIVANTEL_PV_RECORD_DIR");
  if (named.empty()) {
    auto folder = files::defaultFolder();
    if (!folder) return std::unexpected(folderError{folder.error().message});
    return *folder;
  }
#ifndef _WIN32
  const bool drive = named.size() >= 2 && named[1] == ':' &&
                     ((named[0] >= 'A' && named[0] <= 'Z') || (named[0] >= 'a' && named[0] <= 'z'));
  if (drive || named.starts_with("\\\\"))
    return std::unexpected(folderError{"the record folder " + named + " is a Windows path (" +
                                           (drive ? "a drive letter" : "a \\\\server share") +
                                           "), not a folder of this system",
                                       true});
#endif
  // UTF-8 both ways, on Windows too.
  const std::filesystem::path path(std::u8string(named.begin(), named.end()));
  if (path.has_root_directory()) return named;
  std::filesystem::path relative;  // without its "." parts
  for (const auto& part : path)
    if (part != ".") relative /= part;
  std::error_code ec;
  const std::filesystem::path absolute = relative.empty() ? std::filesystem::current_path(ec)
                                                          : std::filesystem::absolute(relative, ec);
  if (ec)
    return std::unexpected(
        folderError{"the record folder " + named +
                    " is relative, and the current folder is not known: " + ec.message()});
  const std::u8string text = absolute.u8string();
  return std::string(text.begin(), text.end());
}

std::string newRunId() {
  static constexpr char alphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  unsigned char bytes[8];
  if (!secureRandom(bytes, sizeof bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string id;
  for (unsigned char b : bytes) id += alphabet[b & 31];
  return id;
}

store::store(options o) : d(std::make_unique<impl>(std::move(o))) {}

store::~store() = default;

const options& store::settings() const { return d->opt; }

}  // namespace pv::record
