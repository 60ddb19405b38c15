#pragma once
// The XDG base folders that desktop entries live in: the variable when it
// holds an absolute path (desktops ignore a relative one), else ~/.config
// and ~/.local/share.
#include <filesystem>

namespace fendrel::xdg {

std::filesystem::path config_home();
std::filesystem::path data_home();

// The login autostart entry that `fendrel autostart install` writes.
std::filesystem::path autostart_datei();
// The entries that `make install` writes: the menu entry and Thunar's "Send To".
std::filesystem::path menue_datei();
std::filesystem::path senden_datei();

}  // namespace fendrel::xdg
