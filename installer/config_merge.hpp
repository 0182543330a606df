#pragma once
// config.json as the installer sees it: a plain JSON object read tolerantly, and the two ways
// of merging into it, the install's (every key of CONFIG_FIELDS, set values kept) and the
// settings window's (only the workspace and, when it followed the workspace, the export folder).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json_form.hpp"

namespace tsly::installer {

// Whether `object` holds `key` with a set value: anything but the empty values of
// is_empty_json_value.
bool is_set(const Json& object, const char* key);

// The object in the file at `path`, keys in file order; an empty object when the file is not a
// regular file, cannot be read, is not UTF-8, not JSON, or not an object. Never throws for
// these.
Json load_existing_config(const std::filesystem::path& path);
// The same for the installed config.json.
Json load_existing_config();

// `config` with every key of CONFIG_FIELDS set for an install into `workspace_text`
// (absolute). `workspace_dir` always takes the workspace; every other key keeps its value when
// set and gets its default from the table otherwise (`jianying_export_dir`: `exports_text`).
// Present keys keep their place, missing ones are added at the end in the table's install
// order, other keys stay.
Json merge_install_config(Json config, const std::string& workspace_text,
                          const std::string& exports_text);

// Whether the export folder follows the workspace when the workspace changes: the stored export
// folder is empty, or the folder that directly contains it is the old workspace
// (winpath::same_folder, letter case ignored).
bool export_folder_follows(const std::string& old_export_dir, const std::string& old_workspace);

// `config` after the settings window's save into the new workspace `workspace_text`:
// `workspace_dir` set to it, and `jianying_export_dir` set to `exports_text` when it follows
// the workspace; nothing else changes. A stored workspace beginning with "~" counts with the
// home folder in its place. Missing keys are added at the end.
Json merge_settings_config(Json config, const std::string& workspace_text,
                           const std::string& exports_text);

// Transfer settings chosen on the command line or in the settings window, in the units of
// their config keys. A value that is given replaces the stored one; one not given leaves the
// stored value as it is.
struct TransferChoices {
  std::optional<std::int64_t> upload_limit_kib;   // KiB/s, 0 for no limit
  std::optional<std::string> bandwidth_schedule;  // passes check_bandwidth_schedule
};

// `config` with every given value of `choices` under its key: a present key keeps its place, a
// missing one is added at the end; nothing else changes.
Json apply_transfer_choices(Json config, const TransferChoices& choices);

// Why `text` cannot be stored as `bandwidth_schedule`, or nothing when it can: a text that is not
// UTF-8, holds a line break, or that the service would refuse at start (the message then quotes
// the wrong entry). The one place a schedule is checked before it is written.
std::optional<std::string> check_bandwidth_schedule(const std::string& text);

// Where the service of `config` listens: its listen_host (the default when unset, empty or not
// a text) and listen_port (the default when unset or not a whole number above 0; a number above
// 65535 is given as it is).
struct ListenPlace {
  std::string host;
  std::int64_t port = 0;
};
ListenPlace listen_place(const Json& config);

// The workspace text a window offers first: the stored `workspace_dir` when set, else the
// default workspace.
std::string initial_workspace_text(const Json& config);

}  // namespace tsly::installer
