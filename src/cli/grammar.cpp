/*
 * Declares the command line to CLI11, parses the arguments and copies the result into a Cli. CLI11
 * writes into plain local variables, and after a successful parse take() moves across only the
 * options that were given, so an empty value stays distinct from an absent one. Help, version and
 * usage errors arrive as exceptions and leave as the error text. A new option therefore needs a
 * local, a declaration and a take() line.
 */
#include "cli/grammar.hpp"

#include <CLI/CLI.hpp>

namespace vellumdock::cli {

namespace {

// CLI11 takes an optional's presence from whether the option was given.
template <class T>
void take(CLI::Option* option, const T& value, std::optional<T>& out) {
  // Testing the count rather than the value keeps an explicit empty string: --name "" gives an
  // engaged optional holding "", while no --name leaves it disengaged.
  if (option->count() > 0) out = value;
}

// Cuts line feeds and spaces from the end only, so "usage \n\n" becomes "usage" and the caller
// decides on the final line feed.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::expected<Cli, std::string> parse_grammar(const std::vector<std::string>& args) {
  CLI::App app("/vellum database client", "vellumdock");
  app.set_version_flag("--version", std::string(grammar_version));
  // No command or one command; the lone URI form needs the zero.
  app.require_subcommand(0, 1);

  std::string positional;
  auto* positional_opt = app.add_option("positional", positional,
                                        "Positional URI shorthand — treated as `connect <uri>` when no "
                                        "subcommand given")
                             ->type_name("POSITIONAL");

  auto* open = app.add_subcommand("open", "Launch or focus the app without doing anything else");
  auto* connect = app.add_subcommand("connect", "Add and auto-connect to a database");

  // Targets for the options whose presence matters. CLI11 keeps references to them, so they have
  // to outlive app.parse().
  struct Texts {
    std::string uri, name, host, user, database, password, driver, ssl_mode, save_password, color, badge,
        folder, ssh, ssh_key;
    std::uint16_t port = 0;
  } t;
  // The flags write straight into this one, because false already means "not given".
  ConnectArgs a;
  auto* uri = connect
                  ->add_option("uri", t.uri,
                               "Connection URI (e.g. postgres://user:pw@host:5432/db). If absent, use piecewise flags")
                  ->type_name("URI");
  auto* name = connect->add_option("--name", t.name, "Connection display name. Defaults to `basename(cwd)`")
                   ->type_name("NAME");
  auto* host = connect->add_option("--host", t.host)->type_name("HOST");
  auto* port = connect->add_option("--port", t.port)->type_name("PORT");
  auto* user = connect->add_option("--user", t.user)->type_name("USER");
  auto* database = connect->add_option("--database", t.database)->type_name("DATABASE");
  auto* password = connect->add_option("--password", t.password)->type_name("PASSWORD");
  auto* password_stdin =
      connect->add_flag("--password-stdin", a.password_stdin, "Read password from stdin (first line). Avoids argv leakage");
  // Giving both is a parse error, whichever comes first.
  password_stdin->excludes(password);
  auto* driver = connect->add_option("--driver", t.driver, "postgres | mysql | sqlite. Inferred from URI scheme when absent")
                     ->type_name("DRIVER");
  auto* ssl_mode = connect->add_option("--ssl-mode", t.ssl_mode, "disable | prefer | require | verify-ca | verify-full")
                       ->type_name("SSL_MODE");
  auto* save_password =
      connect
          ->add_option("--save-password", t.save_password,
                       "keychain | plaintext | prompt | none | 1password:<secretRef> Default: `keychain` if password "
                       "provided, else `none` (= \"not required\")")
          ->type_name("SAVE_PASSWORD");
  auto* color = connect->add_option("--color", t.color)->type_name("COLOR");
  auto* badge = connect->add_option("--badge", t.badge)->type_name("BADGE");
  auto* folder = connect->add_option("--folder", t.folder)->type_name("FOLDER");
  auto* ssh = connect->add_option("--ssh", t.ssh, "SSH jumpserver URI: user@host[:port]")->type_name("SSH");
  auto* ssh_key = connect->add_option("--ssh-key", t.ssh_key, "Private-key path (selects privateKey auth)")
                      ->type_name("SSH_KEY");
  connect->add_flag("--ssh-agent", a.ssh_agent, "Use SSH agent ($SSH_AUTH_SOCK)");
  connect->add_flag("--ssh-password-prompt", a.ssh_password_prompt, "Prompt for SSH password in the app UI on connect");
  connect->add_flag("--no-connect", a.no_connect, "Save the connection but do not auto-connect");
  // A repeated option is an error instead of one value silently winning. The loop has to come
  // after the last declaration, or later options would miss the policy.
  for (auto* option : connect->get_options()) option->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // CLI11 wants the words after the command name, last first.
  std::vector<std::string> rest;
  // Stops before args[0], the program name: {"vellumdock", "connect", "--host", "h"} becomes {"h",
  // "--host", "connect"}. An empty args gives an empty list.
  for (std::size_t i = args.size(); i > 1; --i) rest.push_back(args[i - 1]);
  // The help and version exceptions derive from ParseError, so their handlers have to stand before
  // the general one.
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    // The help page of the command the help option was given to.
    const CLI::App* shown = &app;
    // At most one command can have been parsed, so this picks it, or leaves the main page when
    // there is none.
    for (const auto* sub : app.get_subcommands()) shown = sub;
    return std::unexpected(trimmed(shown->help()));
  } catch (const CLI::CallForVersion&) {
    return std::unexpected(std::string(grammar_version));
  } catch (const CLI::ParseError& e) {
    return std::unexpected(trimmed(std::string(e.what()) + "\nRun with --help for more information."));
  }

  Cli cli;
  // Filled independently of the command, so a caller has to look at both members.
  take(positional_opt, positional, cli.positional);
  if (open->parsed()) {
    cli.command = OpenCommand{};
  } else if (connect->parsed()) {
    take(uri, t.uri, a.uri);
    take(name, t.name, a.name);
    take(host, t.host, a.host);
    take(port, t.port, a.port);
    take(user, t.user, a.user);
    take(database, t.database, a.database);
    take(password, t.password, a.password);
    take(driver, t.driver, a.driver);
    take(ssl_mode, t.ssl_mode, a.ssl_mode);
    take(save_password, t.save_password, a.save_password);
    take(color, t.color, a.color);
    take(badge, t.badge, a.badge);
    take(folder, t.folder, a.folder);
    take(ssh, t.ssh, a.ssh);
    take(ssh_key, t.ssh_key, a.ssh_key);
    // Set even when connect came without options; with neither command, cli.command stays empty.
    cli.command = std::move(a);
  }
  return cli;
}

}  // namespace vellumdock::cli
