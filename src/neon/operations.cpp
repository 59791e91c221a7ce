// The operations of the Neon client: account, organisations, projects (paged, and the search
// across organisations), one project, branches (paged), branch creation and deletion, and the
// connection URI of a branch.
#include <atomic>
#include <iterator>
#include <memory>
#include <utility>

#include "neon/client.hpp"
#include "runtime/task.hpp"

namespace vellumdock::neon::client {

namespace {

constexpr std::size_t page_limit = 50;  // requests per listing, so at most 5000 items
constexpr std::string_view page_size = "100";
// This spelling and the next are compared with the auth answer's auth_method in list_all_projects;
// any other value leads to the fan-out.
constexpr std::string_view org_key_method = "api_key_org";
constexpr std::string_view user_key_method = "api_key_user";
constexpr std::string_view endpoint_type = "read_write";

// Fills in the organisation only where the answer left it out, so an org_id the API did send is
// kept: with "org-a", the ids {none, "org-b"} become {"org-a", "org-b"}.
void fill_org_id(std::vector<NeonApiProject>& projects, const std::string& org_id) {
  for (auto& p : projects) {
    if (!p.org_id) p.org_id = org_id;
  }
}

// The failures a key's own listing returns as they are instead of searching further.
bool returned_at_once(const NeonApiError& e) {
  // By status, 401, 403 and 500-599 end the search, as does a request that got no answer; a 404, a
  // 429 or an undecodable body lets the caller try another way.
  return e.kind() == NeonApiError::Kind::Unauthorized || e.is_fatal();
}

}  // namespace

// A listing of pages of `Page`, whose items are the member `items`. Ends at the first page
// without a cursor, or after page_limit pages (a success); any failure drops what was read.
// The pages follow one another on one blocking thread, so a listing costs one hop to the pool
// and back, not one per page. A caller that stops waiting leaves the call to end before its
// next page.
template <class Page, class Item>
ApiTask<std::vector<Item>> NeonClient::paged(std::string path, std::optional<std::string> org_id,
                                             std::vector<Item> Page::*items) const {
  // Parsed once, before the hop to the pool, so a bad URL fails without occupying a blocking
  // thread.
  auto base = url(path);
  if (!base) co_return std::unexpected(std::move(base.error()));
  // Lives in the coroutine frame, so its destructor sets the flag when the frame goes away, also
  // when the caller drops the wait. The blocking call holds its own reference to the flag and can
  // read it after the frame is gone. Relaxed ordering is enough because no other data is published
  // through it.
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    ~Abandon() { flag->store(true, std::memory_order_relaxed); }
  } abandon;
  // A copy of the client: the call may outlive this one when its caller stops waiting.
  auto call = runtime::run_blocking([client = *this, base = std::move(*base), org_id = std::move(org_id), items,
                                     abandoned = abandon.flag]() -> ApiResult<std::vector<Item>> {
    std::vector<Item> gathered;
    std::optional<std::string> cursor;
    for (std::size_t page = 0; page < page_limit; ++page) {
      // Checked before each request, the first included; a request already under way still runs to
      // its end.
      if (abandoned->load(std::memory_order_relaxed)) return std::unexpected(NeonApiError::Other{"listing abandoned"});
      // Each page starts from a fresh copy of the base URL. Appending to one shared URL would pile
      // up a second limit and the earlier cursors.
      Request request{Method::Get, base, std::nullopt};
      add_query(request.url, "limit", page_size);
      if (org_id) add_query(request.url, "org_id", *org_id);
      if (cursor) add_query(request.url, "cursor", *cursor);
      ApiResult<Page> answer = client.read_blocking<Page>(request);
      if (!answer) return std::unexpected(std::move(answer.error()));
      auto& page_items = (*answer).*items;
      // While nothing is gathered the page's vector is taken over whole; later pages are moved in
      // element by element, keeping the API's order.
      if (gathered.empty()) {
        gathered = std::move(page_items);
      } else {
        gathered.insert(gathered.end(), std::make_move_iterator(page_items.begin()),
                        std::make_move_iterator(page_items.end()));
      }
      // The new cursor replaces the old one, and a missing pagination object counts as no cursor.
      // With 250 items, pages of 100 and 100 bring a cursor each, and the third, of 50 without
      // one, ends the loop.
      cursor = answer->pagination ? std::move(answer->pagination->cursor) : std::nullopt;
      if (!cursor) break;
    }
    return gathered;
  });
  co_return co_await std::move(call);
}

ApiTask<AuthDetailsResponse> NeonClient::auth_details() const {
  // The local hides the member function of the same name, so the call has to go through this.
  auto url = this->url("/auth");
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto op = send_json<AuthDetailsResponse>(Request{Method::Get, std::move(*url), std::nullopt});
  co_return co_await std::move(op);
}

ApiTask<std::vector<NeonApiOrg>> NeonClient::list_organizations() const {
  auto url = this->url("/users/me/organizations");
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto op = send_json<types::OrganizationsResponse>(Request{Method::Get, std::move(*url), std::nullopt});
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->organizations);
}

ApiTask<std::vector<NeonApiProject>> NeonClient::list_projects(std::optional<std::string> org_id) const {
  // The member pointer fixes both template arguments of paged, and with them the type each page is
  // decoded as.
  auto op = paged("/projects", std::move(org_id), &types::ProjectsResponse::projects);
  co_return co_await std::move(op);
}

// Runs its listings one after another, personal first, then the organisations in the order
// received, and appends without removing duplicates. A non-fatal failure costs only its own part:
// if the personal listing gets a 403, one organisation yields 12 projects, another a 429 and a
// third 3, the result is a success with 15.
ApiTask<std::vector<NeonApiProject>> NeonClient::fan_out_projects() const {
  std::vector<NeonApiProject> result;
  auto personal_op = list_projects(std::nullopt);
  auto personal = co_await std::move(personal_op);
  if (personal) {
    result = std::move(*personal);
  } else if (personal.error().is_fatal()) {
    co_return std::unexpected(std::move(personal.error()));
  }

  auto orgs_op = list_organizations();
  auto orgs = co_await std::move(orgs_op);
  if (!orgs) {
    if (orgs.error().is_fatal()) co_return std::unexpected(std::move(orgs.error()));
    // Without the organisations the personal projects are still a success, possibly an empty one.
    co_return result;
  }
  for (const NeonApiOrg& org : *orgs) {
    auto op = list_projects(org.id);
    auto projects = co_await std::move(op);
    if (!projects) {
      if (projects.error().is_fatal()) co_return std::unexpected(std::move(projects.error()));
      continue;
    }
    fill_org_id(*projects, org.id);
    result.insert(result.end(), std::make_move_iterator(projects->begin()), std::make_move_iterator(projects->end()));
  }
  co_return result;
}

ApiTask<std::vector<NeonApiProject>> NeonClient::list_all_projects() const {
  auto auth_op = auth_details();
  auto auth = co_await std::move(auth_op);
  bool fan_out = false;
  std::optional<std::string> org_id;
  if (!auth) {
    if (returned_at_once(auth.error())) co_return std::unexpected(std::move(auth.error()));
    fan_out = true;
  } else if (auth->auth_method == org_key_method) {
    // For an organisation key the account id serves as the organisation id, both in the query and
    // for filling gaps in the answer. A user key leaves org_id empty and so lists without that
    // parameter.
    org_id = auth->account_id;
  } else if (auth->auth_method != user_key_method) {
    fan_out = true;
  }
  if (fan_out) {
    auto op = fan_out_projects();
    co_return co_await std::move(op);
  }

  auto listing_op = list_projects(org_id);
  auto listing = co_await std::move(listing_op);
  if (listing) {
    if (org_id) fill_org_id(*listing, *org_id);
    co_return std::move(*listing);
  }
  // A key bound to one project is told which one by the listing's 404.
  if (auto scoped = listing.error().scoped_project_id()) {
    // The project is fetched directly and returned as a list of one. A failure here is final:
    // there is no fan-out after it.
    auto project_op = get_project(std::move(*scoped));
    auto project = co_await std::move(project_op);
    if (!project) co_return std::unexpected(std::move(project.error()));
    co_return std::vector<NeonApiProject>{std::move(*project)};
  }
  if (returned_at_once(listing.error())) co_return std::unexpected(std::move(listing.error()));
  // Reached for example by a 404 that names no project, or by a 429.
  auto op = fan_out_projects();
  co_return co_await std::move(op);
}

ApiTask<NeonApiProject> NeonClient::get_project(std::string neon_project_id) const {
  auto url = this->url("/projects/" + path_segment(neon_project_id));
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto op = send_json<types::ProjectResponse>(Request{Method::Get, std::move(*url), std::nullopt});
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->project);
}

ApiTask<std::vector<NeonApiBranch>> NeonClient::list_branches(std::string neon_project_id) const {
  auto op = paged("/projects/" + path_segment(neon_project_id) + "/branches", std::nullopt,
                  &types::BranchesResponse::branches);
  co_return co_await std::move(op);
}

ApiTask<NeonApiBranch> NeonClient::create_branch(std::string neon_project_id, std::string name,
                                                 std::optional<std::string> parent_id) const {
  auto url = this->url("/projects/" + path_segment(neon_project_id) + "/branches");
  if (!url) co_return std::unexpected(std::move(url.error()));
  // Every branch is requested together with one endpoint of the fixed type.
  types::CreateBody body{{std::move(name), std::move(parent_id)}, {types::EndpointBody{std::string(endpoint_type)}}};
  auto op = send_json<types::CreateBranchResponse>(Request{Method::Post, std::move(*url), codec::to_json(body)});
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->branch);
}

ApiTask<void> NeonClient::delete_branch(std::string neon_project_id, std::string branch_id) const {
  auto url = this->url("/projects/" + path_segment(neon_project_id) + "/branches/" + path_segment(branch_id));
  if (!url) co_return std::unexpected(std::move(url.error()));
  // Goes to exchange directly because there is no answer to decode; send_json would try to read
  // the body as JSON.
  auto op = exchange(Request{Method::Delete, std::move(*url), std::nullopt}, Body::Skip);
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return ApiResult<void>{};
}

ApiTask<std::string> NeonClient::connection_uri(std::string neon_project_id, std::string branch_id,
                                                std::string database_name, std::string role_name) const {
  auto url = this->url("/projects/" + path_segment(neon_project_id) + "/connection_uri");
  if (!url) co_return std::unexpected(std::move(url.error()));
  // The values are form-encoded as they are appended, so a database name such as "a&b" stays one
  // value and cannot add a parameter.
  add_query(*url, "branch_id", branch_id);
  add_query(*url, "database_name", database_name);
  add_query(*url, "role_name", role_name);
  add_query(*url, "pooled", "false");
  auto op = send_json<types::ConnectionUriResponse>(Request{Method::Get, std::move(*url), std::nullopt});
  auto answer = co_await std::move(op);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Handed back as the API sent it; parse_postgres_uri is what splits such a URI into credentials.
  // It can contain a password, so keep it out of logs.
  co_return std::move(answer->uri);
}

}  // namespace vellumdock::neon::client
