/*
 * Turns a secret's kind and id into a service and account pair and stores, finds or deletes the
 * matching Secret Service item through libsecret. The public calls build an attribute table, hand
 * an asynchronous libsecret function to run_call, and then finish the returned GAsyncResult
 * themselves. run_call makes that look synchronous by spinning a private GLib main context until a
 * result, or a time limit, arrives. GLib errors pass through from_gerror, which separates a
 * keychain that can't be reached from one that failed. resolve_password sits on top and picks the
 * source of a database password from the record's storage variant.
 */
#include "db/credentials.hpp"

#include "db/vaults/aws.hpp"
#include "db/vaults/cli.hpp"
#include "db/vaults/onepassword.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "codec/codec.hpp"
#include "text/utf8.hpp"

namespace vellumdock::db::credentials {
namespace {

using types::AppError;
using types::Result;

// Atomic because the limit can be changed by one thread while another is inside a keychain call.
std::atomic<std::int64_t> timeout_ms{30'000};

// Items carry service, username and target (always "default"), plus the application that wrote
// them; look-ups match on the first three only.
constexpr const char* application_name = "vellumdock";

// The schema is built once, on first use, and lives for the rest of the process, so the returned
// pointer stays valid for libsecret. Value-initialising it leaves the unused attribute slots with
// null names, which is what ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.freedesktop.Secret.Generic";
    // Matching goes by attributes alone, so an item saved under a different schema name is still
    // found.
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[3] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, TableUnref>;

struct Entry {
  std::string service;
  std::string account;
};

// Builds the attribute table for one entry. Storing passes true to record the application;
// look-ups and deletion pass false, since including it would hide items that another program wrote
// with the same service, username and target.
Attributes attributes_for(const Entry& entry, bool with_application) {
  // Keys are string literals and get no destructor; values are g_strdup copies that the table
  // frees. A value inserted without g_strdup would be passed to g_free wrongly.
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), g_strdup(entry.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("username"), g_strdup(entry.account.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("target"), g_strdup("default"));
  if (with_application) {
    g_hash_table_insert(table.get(), const_cast<char*>("application"), g_strdup(application_name));
  }
  return table;
}

AppError keychain_error(std::string_view message) {
  return AppError::InvalidParameter{fmt::format("Keychain error: {}", message)};
}
AppError unreachable(std::string_view why) {
  return keychain_error(fmt::format("Couldn't access platform secure storage: {}", why));
}

std::string timeout_text() {
  return fmt::format("no answer within {} ms (the keychain may be locked)", timeout_ms.load());
}

// Maps a GLib error to the application's error without taking ownership of it. The message is
// cleaned on a copy because stripping the D-Bus error prefix edits the error in place.
AppError from_gerror(const GError* error) {
  ErrorPtr copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  const std::string message = copy->message ? copy->message : "unknown error";
  // Only run_call's time-out cancels these calls, so a cancelled error is reported as a time-out
  // rather than with GLib's own text.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return unreachable(timeout_text());
  // These codes mean that no service answered or that it stayed locked; other errors are reported
  // as a failure of the storage itself.
  const bool cannot_reach =
      g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
  if (cannot_reach) return unreachable(message);
  return keychain_error(fmt::format("Platform secure storage failure: {}", message));
}

// GLib falls back to launching a bus through X11 when neither of these exists, and that bus then
// waits on an unlock prompt; refuse instead.
Result<void> check_session_bus() {
  // A non-empty address is accepted as it stands; whether a bus answers there shows only when the
  // call is made.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return {};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    // The socket at this path is where GLib looks when the address variable is unset, so a plain
    // file or directory of that name doesn't count.
    struct stat st {};
    const std::string bus = std::string(runtime) + "/bus";
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {};
  }
  return std::unexpected(unreachable("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"));
}

// State shared by run_call's loop and its three callbacks. It needs no lock, because the callbacks
// are dispatched by the loop's own iterations on the same thread.
struct Pending {
  GAsyncResult* result = nullptr;
  bool timed_out = false;
  bool gave_up = false;
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  // GLib guarantees the result only for the length of the callback, so a reference is taken here;
  // run_call passes it on to its caller.
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}
gboolean on_timeout(gpointer data) {
  static_cast<Pending*>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}
gboolean on_give_up(gpointer data) {
  static_cast<Pending*>(data)->gave_up = true;
  return G_SOURCE_REMOVE;
}

// The returned source carries a reference that the caller must give back through drop_timer, even
// after the timer has fired.
GSource* attach_timer(GMainContext* ctx, guint ms, GSourceFunc fn, Pending* pending) {
  GSource* source = g_timeout_source_new(ms);
  g_source_set_callback(source, fn, pending, nullptr);
  g_source_attach(source, ctx);
  return source;
}

void drop_timer(GSource* source) {
  if (!source) return;
  // Destroying comes first so that an unfired timer can't run later with a Pending that has been
  // deleted. On a timer that has already fired it does nothing.
  g_source_destroy(source);
  g_source_unref(source);
}

using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// Runs one asynchronous libsecret call on a private main context of this thread and waits for
// its result. At the time-out the call is cancelled (which also dismisses a prompt); a call that
// does not even end then is abandoned, and its few bytes of state are left to it.
Result<GPtr<GAsyncResult>> run_call(const Start& start) {
  if (auto bus = check_session_bus(); !bus) return std::unexpected(std::move(bus.error()));
  auto* pending = new Pending;
  GMainContext* ctx = g_main_context_new();
  // Must happen before start runs: an asynchronous GLib call delivers its callback to the context
  // that is the thread's default when the call begins. Pushed later, on_ready would never be
  // dispatched by the loop below.
  g_main_context_push_thread_default(ctx);
  GCancellable* cancellable = g_cancellable_new();
  start(cancellable, on_ready, pending);

  // Zero and negative settings become 1 ms, so there is no value that means waiting for ever.
  const auto ms = static_cast<guint>(std::max<std::int64_t>(1, timeout_ms.load()));
  GSource* timer = attach_timer(ctx, ms, on_timeout, pending);
  GSource* grace = nullptr;
  while (!pending->result && !pending->gave_up) {
    // The first expiry only asks for cancellation; the loop then goes on so that the call can end
    // and deliver its result. With the default of 30,000 ms, the grace timer ends the wait at
    // about 32 s. Testing grace keeps this step from running twice.
    if (pending->timed_out && !grace) {
      g_cancellable_cancel(cancellable);
      grace = attach_timer(ctx, 2000, on_give_up, pending);
    }
    // Blocks until a source is ready. One of the timers is pending whenever the loop gets here, so
    // the wait is bounded.
    g_main_context_iteration(ctx, TRUE);
  }
  drop_timer(timer);
  drop_timer(grace);
  g_main_context_pop_thread_default(ctx);

  // Leaves before the clean-up below, since the unfinished call still holds pending as its
  // callback data and freeing it would leave a dangling pointer.
  if (!pending->result) return std::unexpected(unreachable(timeout_text()));
  // Takes over the reference that on_ready added, so Pending can go while the result lives on for
  // the caller's finish function.
  GPtr<GAsyncResult> result(pending->result);
  delete pending;
  g_object_unref(cancellable);
  g_main_context_unref(ctx);
  return result;
}

Entry entry_for(std::string_view id, SecretKind kind) {
  return Entry{std::string(service(kind)), account(kind, id)};
}

}  // namespace

// Both SSH kinds share one service and are told apart by the suffix that account() adds. Changing
// any of these strings makes entries already stored under them impossible to find.
std::string_view service(SecretKind kind) noexcept {
  switch (kind) {
    case SecretKind::DatabasePassword: return "vellumdock";
    case SecretKind::SshPassword:
    case SecretKind::SshKeyPassphrase: return "vellumdock-ssh";
    case SecretKind::NeonApiKey: return "vellumdock-neon";
  }
  // Reached only for a value outside the enumerators.
  return "vellumdock";
}

// For id "42", the SSH kinds give "42:password" and "42:passphrase", while the other two give "42"
// and differ by service.
std::string account(SecretKind kind, std::string_view id) {
  switch (kind) {
    case SecretKind::SshPassword: return fmt::format("{}:password", id);
    case SecretKind::SshKeyPassphrase: return fmt::format("{}:passphrase", id);
    case SecretKind::DatabasePassword:
    case SecretKind::NeonApiKey: break;
  }
  return std::string(id);
}

std::chrono::milliseconds keychain_timeout() noexcept {
  return std::chrono::milliseconds(timeout_ms.load());
}

// A call already waiting keeps the timer it started with; the new limit applies to calls begun
// afterwards.
void set_keychain_timeout(std::chrono::milliseconds timeout) noexcept {
  timeout_ms.store(timeout.count());
}

Result<void> store_secret(std::string_view id, SecretKind kind, std::string_view secret) {
  // The Secret Service takes C strings.
  if (auto bad = types::refuse_nul("secret", secret); !bad) return bad;
  const Entry entry = entry_for(id, kind);
  const Attributes attrs = attributes_for(entry, true);
  const std::string label = fmt::format("{} ({})", entry.account, entry.service);
  // A string_view need not end in NUL, so the secret is copied to get a C string. The lambda can
  // capture by reference because run_call invokes it before returning.
  const std::string text(secret);
  auto result = run_call([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_password_storev(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                           text.c_str(), c, cb, data);
  });
  if (!result) return std::unexpected(std::move(result.error()));
  GError* raw = nullptr;
  if (!secret_password_store_finish(result->get(), &raw)) {
    ErrorPtr error(raw);
    // The finish function can report failure without setting an error, and from_gerror must not be
    // given null.
    if (!error) return std::unexpected(keychain_error("Platform secure storage failure: store refused"));
    return std::unexpected(from_gerror(error.get()));
  }
  return {};
}

// Works in two steps, a search that yields items without their secrets and then a load of the
// single match. Each step is its own run_call with its own time limit.
Result<std::string> retrieve_secret(std::string_view id, SecretKind kind) {
  const Entry entry = entry_for(id, kind);
  const Attributes attrs = attributes_for(entry, false);
  auto found = run_call([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    // Asking for all matches is what lets duplicates be noticed; without that flag the search
    // stops at one. The unlock flag may bring up a prompt, which counts against the time limit.
    secret_password_searchv(schema(), attrs.get(),
                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                            c, cb, data);
  });
  if (!found) return std::unexpected(std::move(found.error()));
  GError* raw = nullptr;
  GList* items = secret_password_search_finish(found->get(), &raw);
  ErrorPtr error(raw);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(from_gerror(error.get()));
  }
  const guint count = g_list_length(items);
  // An empty GList is a null pointer, so there is nothing to free here.
  if (count == 0) return std::unexpected(keychain_error("No matching entry found in secure storage"));
  // Items can agree on service, username and target and still differ in another attribute.
  // Choosing one could return the wrong secret, so the look-up fails and reports the count.
  if (count > 1) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(keychain_error(fmt::format(
        "Entry is matched by {} credentials: {} / {}", count, entry.service, entry.account)));
  }
  // The smart pointer takes over the list's reference to the item, so only the list links are
  // freed next; g_list_free_full would release the item twice.
  GPtr<SecretRetrievable> item(SECRET_RETRIEVABLE(items->data));
  g_list_free(items);

  auto loaded = run_call([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_retrievable_retrieve_secret(item.get(), c, cb, data);
  });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // raw is still null at this point, as GLib requires, because an error from the search has
  // already returned.
  SecretValue* value = secret_retrievable_retrieve_secret_finish(item.get(), loaded->get(), &raw);
  error.reset(raw);
  if (error) {
    if (value) secret_value_unref(value);
    return std::unexpected(from_gerror(error.get()));
  }
  if (!value) return std::unexpected(keychain_error("No matching entry found in secure storage"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The explicit length keeps any NUL bytes inside the value, and the copy is made before the
  // SecretValue that owns the bytes is released.
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  if (!text::valid_utf8(text)) return std::unexpected(keychain_error("Data is not UTF-8 encoded"));
  return text;
}

Result<void> delete_secret(std::string_view id, SecretKind kind) {
  const Entry entry = entry_for(id, kind);
  const Attributes attrs = attributes_for(entry, false);
  auto result = run_call([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_password_clearv(schema(), attrs.get(), c, cb, data);
  });
  if (!result) return std::unexpected(std::move(result.error()));
  GError* raw = nullptr;
  // FALSE without an error: nothing matched, which counts as removed.
  secret_password_clear_finish(result->get(), &raw);
  if (ErrorPtr error(raw); error) return std::unexpected(from_gerror(error.get()));
  return {};
}

// The Neon key is left out because its account is a credential id, not a connection id. The
// deletions run in turn and one failure doesn't stop the next, so a silent keychain can take up to
// three waits, about 96 s at the default limit.
void delete_all_secrets_for(std::string_view connection_id) {
  for (SecretKind kind :
       {SecretKind::DatabasePassword, SecretKind::SshPassword, SecretKind::SshKeyPassphrase}) {
    (void)delete_secret(connection_id, kind);
  }
}

namespace {
// No user-set tool path here; the login-shell look-up on.
vaults::CliContext password_context() {
  vaults::CliContext context;
  context.path_override = std::nullopt;
  context.use_login_shell = true;
  return context;
}
}  // namespace

Result<std::string> resolve_password(const types::SavedConnection& conn) {
  using Storage = types::PasswordStorage;
  const auto refuse = [](std::string text) -> Result<std::string> {
    return std::unexpected(AppError::InvalidParameter{std::move(text)});
  };
  // The branch is picked per variant alternative at compile time.
  return std::visit(
      [&]<class V>(const V& storage) -> Result<std::string> {
        if constexpr (std::is_same_v<V, Storage::None>) {
          return refuse("No password saved for this connection");
        } else if constexpr (std::is_same_v<V, Storage::NotRequired>) {
          // An empty string is a success here, unlike the None case above, which is an error.
          return std::string();
        } else if constexpr (std::is_same_v<V, Storage::Plaintext>) {
          // Only an absent password is refused; a stored empty one is returned as it is.
          if (!conn.password) return refuse("No password stored for this connection");
          return *conn.password;
        } else if constexpr (std::is_same_v<V, Storage::Keychain>) {
          return retrieve_secret(conn.id, SecretKind::DatabasePassword);
        } else if constexpr (std::is_same_v<V, Storage::Bitwarden>) {
          // Neither this case nor the HashiCorp one contacts a vault. Both fail with the item's
          // location, so the user can tell which entry to unlock.
          return refuse(fmt::format("Bitwarden session expired. Please unlock Bitwarden and reconnect. "
                                    "(item: {}, field: {})",
                                    storage.itemId, storage.fieldId));
        } else if constexpr (std::is_same_v<V, Storage::Hashicorp>) {
          return refuse(fmt::format("HashiCorp Vault session expired. Please re-authenticate. (path: {}/{}#{}, addr: {})",
                                    storage.mount, storage.path, storage.key, storage.addr));
        } else if constexpr (std::is_same_v<V, Storage::Onepassword>) {
          return vaults::onepassword::read_secret(password_context(), storage.secretRef);
        } else {
          // A new storage alternative stops compilation here instead of being treated as AWS.
          static_assert(std::is_same_v<V, Storage::Aws>);
          return vaults::aws::resolve(password_context(), storage.profile, storage.region, storage.secretId,
                                      storage.key);
        }
      },
      conn.passwordStorage.value);
}

}  // namespace vellumdock::db::credentials
