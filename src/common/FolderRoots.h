#pragma once
// The folder roots every program of the system agrees on, without Qt, so the
// effect library and the DSP code see the same folders as the agent.
//
//   LOCALAPPDATA  -> $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share
//   APPDATA       -> $APPDATA, else $XDG_CONFIG_HOME, else ~/.config
//   ProgramData   -> $ProgramData or $PROGRAMDATA, else $XDG_STATE_HOME, else ~/.local/state
//
// Product folders below them: "KavoStudio" (local and roaming), "Kavo" (ProgramData).
// Nothing here creates folders except runtimeDir()'s private fallback.

#include <filesystem>
#include <string>

namespace kavo::roots {

std::filesystem::path localAppData();
std::filesystem::path roamingAppData();
std::filesystem::path programData();

std::filesystem::path localProductDir();        // <LOCALAPPDATA>/KavoStudio
std::filesystem::path roamingProductDir();      // <APPDATA>/KavoStudio
std::filesystem::path programDataProductDir();  // <ProgramData>/Kavo

// Where named objects live (sockets, event files, lock files): $XDG_RUNTIME_DIR,
// else /tmp/kavo-<uid>, created with mode 0700 and refused when another user owns it.
// Empty when no safe folder can be had.
std::filesystem::path runtimeDir();

// The folder of the running executable (/proc/self/exe), so programs find their siblings.
std::filesystem::path executableDir();

// A named object (pipe, event, mutex) as a file name in runtimeDir(): characters that are
// not safe in a file name ("\\", "/", ":") become "_", so "\\\\.\\pipe\\X" -> "X"-like names.
std::filesystem::path namedObjectPath(const std::string& windowsName);

}  // namespace kavo::roots
