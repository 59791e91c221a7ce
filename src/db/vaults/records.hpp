#pragma once
// What the vault tools print, read strictly: op and bw items, bw status, the Secrets Manager
// list and secret value. Members no record names are skipped; a member given twice, a missing
// required one, a wrong type or text after the document fails the read.
//
//   auto items = vaults::read_tool_output<std::vector<OpItem>>(out, "op output");
//   if (!items) return std::unexpected(items.error());   // "Failed to parse op output: ..."
//
// The messages carry the error kind, the member's path ("fields[2].type") and, for syntax
// errors, line and column; never a value's text (the output holds secrets). Pure; no lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "codec/codec.hpp"
#include "codec/json_value.hpp"
#include "db/types/error.hpp"

namespace vellumdock::db::vaults {

struct OpVault {
  std::string name;
};
constexpr auto codec_shape(std::type_identity<OpVault>) {
  return codec::record("OpVault", codec::field("name", &OpVault::name)).object_only();
}

struct OpItem {
  std::string id;
  std::string title;
  OpVault vault;
  std::optional<std::string> updated_at;
};
constexpr auto codec_shape(std::type_identity<OpItem>) {
  return codec::record("OpItem", codec::field("id", &OpItem::id), codec::field("title", &OpItem::title),
                       codec::field("vault", &OpItem::vault), codec::field("updated_at", &OpItem::updated_at)).object_only();
}

struct OpFieldRaw {
  std::string id;
  std::optional<std::string> label;
  std::string type;
  std::optional<std::string> value;
  std::optional<std::string> reference;
};
constexpr auto codec_shape(std::type_identity<OpFieldRaw>) {
  return codec::record("OpFieldRaw", codec::field("id", &OpFieldRaw::id), codec::field("label", &OpFieldRaw::label),
                       codec::field("type", &OpFieldRaw::type), codec::field("value", &OpFieldRaw::value),
                       codec::field("reference", &OpFieldRaw::reference)).object_only();
}

struct OpItemFull {
  std::string id;
  std::string title;
  std::vector<OpFieldRaw> fields;
};
constexpr auto codec_shape(std::type_identity<OpItemFull>) {
  return codec::record("OpItemFull", codec::field("id", &OpItemFull::id), codec::field("title", &OpItemFull::title),
                       codec::field("fields", &OpItemFull::fields)).object_only();
}

struct BwStatus {
  std::string status;
  std::optional<std::string> userEmail;
};
constexpr auto codec_shape(std::type_identity<BwStatus>) {
  return codec::record("BwStatus", codec::field("status", &BwStatus::status),
                       codec::field("userEmail", &BwStatus::userEmail)).object_only();
}

struct BwItem {
  std::string id;
  std::string name;
  std::optional<std::string> folderId;
  std::optional<std::string> revisionDate;
};
constexpr auto codec_shape(std::type_identity<BwItem>) {
  return codec::record("BwItem", codec::field("id", &BwItem::id), codec::field("name", &BwItem::name),
                       codec::field("folderId", &BwItem::folderId),
                       codec::field("revisionDate", &BwItem::revisionDate)).object_only();
}

struct BwUri {
  std::optional<std::string> uri;
};
constexpr auto codec_shape(std::type_identity<BwUri>) {
  return codec::record("BwUri", codec::field("uri", &BwUri::uri)).object_only();
}

struct BwLogin {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::vector<BwUri>> uris;
};
constexpr auto codec_shape(std::type_identity<BwLogin>) {
  return codec::record("BwLogin", codec::field("username", &BwLogin::username),
                       codec::field("password", &BwLogin::password), codec::field("uris", &BwLogin::uris)).object_only();
}

struct BwCustomField {
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::uint8_t type = 0;
};
constexpr auto codec_shape(std::type_identity<BwCustomField>) {
  return codec::record("BwCustomField", codec::field("name", &BwCustomField::name),
                       codec::field("value", &BwCustomField::value), codec::field("type", &BwCustomField::type)).object_only();
}

struct BwItemFull {
  std::string id;
  std::string name;
  std::optional<BwLogin> login;
  std::optional<std::vector<BwCustomField>> fields;
};
constexpr auto codec_shape(std::type_identity<BwItemFull>) {
  return codec::record("BwItemFull", codec::field("id", &BwItemFull::id), codec::field("name", &BwItemFull::name),
                       codec::field("login", &BwItemFull::login), codec::field("fields", &BwItemFull::fields)).object_only();
}

struct AwsSecret {
  std::optional<std::string> ARN;
  std::string Name;
  std::optional<nlohmann::ordered_json> LastChangedDate;  // any value: seconds or a text
};
constexpr auto codec_shape(std::type_identity<AwsSecret>) {
  return codec::record("AwsSecret", codec::field("ARN", &AwsSecret::ARN), codec::field("Name", &AwsSecret::Name),
                       codec::field("LastChangedDate", &AwsSecret::LastChangedDate)).object_only();
}

struct ListResult {
  std::vector<AwsSecret> SecretList;
};
constexpr auto codec_shape(std::type_identity<ListResult>) {
  return codec::record("ListResult", codec::field("SecretList", &ListResult::SecretList)).object_only();
}

struct SecretValue {
  std::string Name;
  std::optional<std::string> SecretString;
  std::optional<std::string> ARN;
};
constexpr auto codec_shape(std::type_identity<SecretValue>) {
  return codec::record("SecretValue", codec::field("Name", &SecretValue::Name),
                       codec::field("SecretString", &SecretValue::SecretString),
                       codec::field("ARN", &SecretValue::ARN)).object_only();
}

// `what` names the answer: "op output", "bw output", "bw status", "aws output".
// Fails with InvalidParameter "Failed to parse {what}: {reader's message}".
template <class T>
types::Result<T> read_tool_output(std::string_view text, std::string_view what) {
  auto decoded = codec::from_json_text<T>(text);
  if (!decoded) {
    return std::unexpected(
        types::AppError::InvalidParameter{fmt::format("Failed to parse {}: {}", what, decoded.error().message())});
  }
  return std::move(*decoded);
}

}  // namespace vellumdock::db::vaults
