#pragma once
// The ScreenCast portal's restore token: the user's earlier "share this screen" answer,
// kept so later sessions (and later launches) open no dialog. It is a grant, so the file
// is readable by its owner only: $XDG_DATA_HOME/<app identifier>/screencast-restore-token
// (HOME/.local/share when XDG_DATA_HOME is unset), replaced atomically.

#include <optional>
#include <string>

namespace trellicast::native {

// The file's path, or empty when neither XDG_DATA_HOME nor HOME is set.
std::string restore_token_path();

// Whether `token` has the shape the portal hands out (letters, digits, '-', at most 128).
bool plausible_restore_token(const std::string& token);

// The kept token when there is a plausible one.
std::optional<std::string> load_restore_token();
// Writes the token (mode 0600, via a temporary file, fsync and rename). false on failure.
bool save_restore_token(const std::string& token, std::string* error);
// Forgets the token (after the portal refused it).
void clear_restore_token();

}  // namespace trellicast::native
