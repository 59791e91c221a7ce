#include "db/types/ssh_tunnel.hpp"

#include <utility>

namespace vellumdock::db::types {

namespace {

template <std::size_t I>
struct Unit {};

// Reads a tagged value whose variants have no members, by the codec's tagged rules (object with
// `kind`, or an array holding only the tag), and gives the variant's position.
template <std::size_t N, std::size_t... I>
codec::Status read_unit_tagged(codec::In in, std::string_view name,
                               const std::array<std::string_view, N>& tags, std::size_t& index,
                               std::index_sequence<I...>) {
  using V = std::variant<Unit<I>...>;
  const auto shape = codec::tagged<V>(name, "kind", codec::alt<Unit<I>>(tags[I])...);
  V value;
  if (auto st = codec::read_shape(shape, in, value); !st) return st;
  index = value.index();
  return {};
}

template <class E, std::size_t N>
codec::Status read_storage(codec::In in, std::string_view name,
                           const std::array<std::string_view, N>& tags, E& out) {
  std::size_t index = 0;
  auto st = read_unit_tagged(in, name, tags, index, std::make_index_sequence<N>{});
  if (st) out = static_cast<E>(index);
  return st;
}

}  // namespace

codec::Status codec_read(codec::In in, SshPasswordStorage& out) {
  return read_storage(in, "SshPasswordStorage", ssh_password_storage_spellings, out);
}

codec::Status codec_read(codec::In in, SshPassphraseStorage& out) {
  return read_storage(in, "SshPassphraseStorage", ssh_passphrase_storage_spellings, out);
}

}  // namespace vellumdock::db::types
