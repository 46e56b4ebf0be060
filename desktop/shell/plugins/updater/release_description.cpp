/*
 * Turns the JSON text an update endpoint serves into a ReleaseDescription, and reads an artifact
 * signature's trusted comment into a ReleaseComment. parse_release_description reads the version,
 * notes, date and platforms fields, and turns each missing or wrongly typed field into an error
 * with the same prefix. parse_release_comment accepts only the exact comment form, with a
 * lowercase target and a version that parse_semantic_version takes, and answers anything else with
 * one fixed error.
 */
#include "shell/plugins/updater/release_description.hpp"

#include <algorithm>
#include <utility>

#include "common/json.hpp"

namespace corvane_windows::updater {

namespace {

Error malformed(const std::string& why) {
  return make_error("the release description is malformed: " + why);
}

// An absent optional key gives an empty string, so a caller cannot tell absent from empty. A
// present key of another type fails even when the key is optional.
Result<std::string> string_field(const Json& object, const std::string& key, bool required) {
  auto found = object.find(key);
  if (found == object.end()) {
    if (required) return malformed("\"" + key + "\" is missing");
    return std::string();
  }
  if (!found->is_string()) return malformed("\"" + key + "\" is not a string");
  return found->get<std::string>();
}

}  // namespace

Result<ReleaseDescription> parse_release_description(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return malformed(json.error());
  if (!json->is_object()) return malformed("it is not a JSON object");
  ReleaseDescription release;
  auto version = string_field(*json, "version", true);
  if (!version) return std::move(version).take_error();
  auto parsed = parse_semantic_version(*version);
  if (!parsed) return malformed(parsed.error());
  // The text is kept as served, next to the parsed value, because check_signed_release compares
  // this text, not the parsed version, with the signed comment.
  release.version_text = *version;
  release.version = std::move(*parsed);
  auto notes = string_field(*json, "notes", false);
  if (!notes) return std::move(notes).take_error();
  release.notes = std::move(*notes);
  auto date = string_field(*json, "date", false);
  if (!date) return std::move(date).take_error();
  release.date = std::move(*date);

  auto platforms = json->find("platforms");
  // A missing "platforms" key and a non-object one give the same message.
  if (platforms == json->end() || !platforms->is_object()) {
    return malformed("\"platforms\" is not an object");
  }
  for (const auto& [target, entry] : platforms->items()) {
    if (!entry.is_object()) return malformed("the entry for " + target + " is not an object");
    auto url = string_field(entry, "url", true);
    if (!url) return std::move(url).take_error();
    // A missing signature is refused when the artifact is downloaded, with its own text.
    auto signature = string_field(entry, "signature", false);
    if (!signature) return std::move(signature).take_error();
    // Target keys are taken as written, with no check on their characters, unlike the signed
    // comment's target.
    release.platforms.emplace(target, ReleaseArtifact{std::move(*url), std::move(*signature)});
  }
  return release;
}

Result<ReleaseComment> parse_release_comment(std::string_view comment) {
  static constexpr std::string_view lead = "tarvik-release version=";
  static constexpr std::string_view target_key = " target=";
  const auto not_a_release = [] {
    return make_error(
        "the update signature's trusted comment does not name a release (expected "
        "\"tarvik-release version=<version> target=<target>\")");
  };
  if (!comment.starts_with(lead)) return not_a_release();
  comment.remove_prefix(lead.size());
  // Example: "tarvik-release version=1.2.0 target=linux-x86_64" becomes "1.2.0
  // target=linux-x86_64" and splits at 5, giving version "1.2.0" and target "linux-x86_64".
  const auto split = comment.find(target_key);
  if (split == std::string_view::npos) return not_a_release();
  const std::string_view version = comment.substr(0, split);
  const std::string_view target = comment.substr(split + target_key.size());
  const auto target_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  // Only lowercase letters, digits, '-' and '_' pass, so an empty target or any space after the
  // target fails.
  if (target.empty() || !std::all_of(target.begin(), target.end(), target_byte)) {
    return not_a_release();
  }
  auto parsed = parse_semantic_version(version);
  // A rejected version gives the same not-a-release error, and the parser's own text is dropped.
  if (!parsed) return not_a_release();
  return ReleaseComment{std::string(version), std::move(*parsed), std::string(target)};
}

}  // namespace corvane_windows::updater
