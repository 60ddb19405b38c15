/*
 * Builds the paths of desktop entries from base folders that are looked up in the environment at
 * every call; nothing is created or checked on disk.
 */
#include "fendrel/core/xdg.hpp"

#include <cstdlib>

#include "fendrel/core/config.hpp"

namespace fendrel::xdg {

namespace fs = std::filesystem;

namespace {
fs::path ordner(const char* variable, const fs::path& sonst) {
  const char* x = std::getenv(variable);
  // An empty variable counts as unset. XDG_CONFIG_HOME=conf is relative, so .config under the home
  // folder is used.
  return x && *x && fs::path(x).is_absolute() ? fs::path(x) : config::home_dir() / sonst;
}
}  // namespace

fs::path config_home() { return ordner("XDG_CONFIG_HOME", ".config"); }
fs::path data_home() { return ordner("XDG_DATA_HOME", fs::path(".local") / "share"); }

fs::path autostart_datei() { return config_home() / "autostart" / "fendrel.desktop"; }
fs::path menue_datei() { return data_home() / "applications" / "fendrel.desktop"; }
fs::path senden_datei() { return data_home() / "Thunar" / "sendto" / "fendrel-senden.desktop"; }

}  // namespace fendrel::xdg
