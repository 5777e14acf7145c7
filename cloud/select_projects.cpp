// The select product's projects (the account's edit styles, read as presets) and the
// clustering tasks that group archetypal develop settings on the service.

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "cloud/jsonapi_ext.hpp"
#include "cloud/session.hpp"
#include "cloud/url_ext.hpp"

namespace tavo::cloud {
namespace {

using jsonapi::OrderedJson;
using jsonapi::RecordModel;

// Session.cpp logs under the same target text, so one log filter covers both sources; change the
// two together.
constexpr std::string_view kTraceTarget = "tavo_core_cloud::session";

// With the root at /api this gives /api/select/<select_id>/relationships/projects. Listing and
// creating share this URL and differ only in the method.
boost::urls::url select_projects_url(const Session& s, const base::Uuid& select_id) {
    auto url = push_uuid_segment(push_path_segment(s.api_root(), "select"), select_id);
    return push_path_segment(push_path_segment(std::move(url), "relationships"), "projects");
}

// A single project is addressed without its select product: /api/select/projects/<project_id>.
// That is why update, fetch and delete take no select id.
boost::urls::url select_project_url(const Session& s, const base::Uuid& project_id) {
    return push_uuid_segment(
        push_path_segment(push_path_segment(s.api_root(), "select"), "projects"), project_id);
}

// The task collection ends in an empty segment, so its path ends with a slash.
boost::urls::url clustering_task_url(const Session& s, const base::Uuid& select_product_id,
                                     const std::optional<base::Uuid>& task_id) {
    auto url = push_uuid_segment(push_path_segment(s.api_root(), "select"), select_product_id);
    url = push_path_segment(push_path_segment(std::move(url), "relationships"), "clustering_tasks");
    // With a task id the path ends in clustering_tasks/<task_id>, which is what polling reads;
    // without one it is the collection that a new task is posted to.
    if (task_id) return push_uuid_segment(std::move(url), *task_id);
    return push_path_segment(std::move(url), "");
}

// Inside "select_info" / "select-info" the keys are always snake_case.
OrderedJson select_info_json(const PresetSelectInfo& info) {
    // An absent field leaves its key out and is never written as null, so an info with nothing set
    // becomes {}.
    OrderedJson out = OrderedJson::object();
    if (info.training_type) out["training_type"] = wire_name(*info.training_type);
    if (info.cluster_id) out["cluster_id"] = info.cluster_id->to_hyphenated();
    return out;
}

// Follows the same rule as select_info_json: a key appears only for a field that holds a value.
OrderedJson project_info_json(const PresetProjectInfo& info) {
    OrderedJson out = OrderedJson::object();
    if (info.preset_type) out["preset_type"] = wire_name(*info.preset_type);
    if (info.purchased_preset_slug) out["purchased_preset_slug"] = *info.purchased_preset_slug;
    if (info.purchased_preset_id) out["purchased_preset_id"] = *info.purchased_preset_id;
    return out;
}

// Turns a reply into one decoded record, or into a plain base::Error, since the JSON:API reader
// has an error type of its own. Callers check for a transport failure first, because a reply must
// exist before it can be moved in here.
template <typename R>
Awaitable<base::Result<R>> read_one(http::Response reply, jsonapi::Decoder<R> decode) {
    auto record = co_await jsonapi::read_record<R>(std::move(reply), decode);
    if (!record.ok()) co_return record.error().to_error();
    co_return std::move(record).value();
}

// The session is taken by value, here and in the other coroutines below, so the coroutine frame
// keeps its own copy across each suspension. Copies share the HTTP clients, which keeps this
// cheap.
Awaitable<base::Result<std::vector<Preset>>> list_projects(Session s, base::Uuid select_id) {
    auto reply = co_await s.get_request(select_projects_url(s, select_id)).send();
    if (!reply.ok()) co_return std::move(reply).error();
    auto list = co_await jsonapi::read_list<Preset>(std::move(*reply), &read_preset);
    if (!list.ok()) co_return list.error().to_error();
    co_return std::move(list).value();
}

Awaitable<base::Result<Preset>> create_project(Session s, base::Uuid select_id,
                                               std::optional<base::Uuid> cluster_id,
                                               std::string name,
                                               std::optional<PresetType> preset_type) {
    OrderedJson written = OrderedJson::object();
    written["name"] = std::move(name);
    // A new project is always written with full training. Without a cluster the cluster_id key is
    // simply missing.
    written["select_info"] = select_info_json(PresetSelectInfo{TrainingType::Full, cluster_id});
    // Here project_info is written even when it is empty: without a preset type the document
    // carries "project_info":{}. An update, by contrast, leaves the whole object out when it is
    // not set.
    OrderedJson project_info = OrderedJson::object();
    if (preset_type) project_info["preset_type"] = wire_name(*preset_type);
    written["project_info"] = std::move(project_info);
    // The select product is named by the relationship and sent along as an included
    // resource with no attributes of its own.
    RecordModel model{
        "projects",
        base::Uuid::new_v4().to_hyphenated(),
        std::move(written),
        {jsonapi::RelationshipField{
            "product_type",
            {jsonapi::Related{"select", select_id.to_hyphenated(), OrderedJson::object()}},
            false}}};
    auto builder = s.post_request(select_projects_url(s, select_id));
    builder.json(jsonapi::write_document(jsonapi::document_from_record(model)));
    auto reply = co_await builder.send();
    if (!reply.ok()) co_return std::move(reply).error();
    // The returned preset is decoded from the reply, not built from the arguments, so its id and
    // fields are the ones the service answered with.
    co_return co_await read_one<Preset>(std::move(*reply), &read_preset);
}

// Sends only the fields the caller set. The update is taken by value because its name is moved
// into the document.
Awaitable<base::Result<Preset>> update_project(Session s, base::Uuid project_id,
                                               SelectProjectUpdate update) {
    OrderedJson written = OrderedJson::object();
    if (update.name) written["name"] = std::move(*update.name);
    // This tests whether a value is present, not the value itself: locked = false is still sent as
    // "locked":false, while an unset one is left out. The same holds for allow_corrections.
    if (update.locked) written["locked"] = *update.locked;
    if (update.allow_corrections) written["allow-corrections"] = *update.allow_corrections;
    // The outer keys of an update use hyphens, whereas create_project writes select_info and
    // project_info with underscores. The keys inside come from the same helpers and do not change.
    if (update.select_info) written["select-info"] = select_info_json(*update.select_info);
    if (update.project_info) written["project-info"] = project_info_json(*update.project_info);
    RecordModel model{"projects", project_id.to_hyphenated(), std::move(written), {}};
    auto builder = s.patch_request(select_project_url(s, project_id));
    builder.json(jsonapi::write_document(jsonapi::document_from_record(model)));
    auto reply = co_await builder.send();
    if (!reply.ok()) co_return std::move(reply).error();
    co_return co_await read_one<Preset>(std::move(*reply), &read_preset);
}

Awaitable<base::Result<Preset>> fetch_project(Session s, base::Uuid project_id) {
    auto reply = co_await s.get_request(select_project_url(s, project_id)).send();
    if (!reply.ok()) co_return std::move(reply).error();
    co_return co_await read_one<Preset>(std::move(*reply), &read_preset);
}

Awaitable<base::Result<void>> delete_project(Session s, base::Uuid project_id) {
    auto reply = co_await s.delete_request(select_project_url(s, project_id)).send();
    // An ok result here means only that a response arrived; fetch_task shows that one may still
    // carry a status such as 404. Judging the answer is left to the reader call that follows.
    if (!reply.ok()) co_return std::move(reply).error();
    auto ack = co_await jsonapi::read_acknowledgement(std::move(*reply));
    if (!ack.ok()) co_return ack.error().to_error();
    co_return base::ok();
}

// Posts the settings as one streamed JSON document. It runs in a fixed order: write the frame,
// split it at the empty list, add up the exact length, then hand over a source that yields head,
// items and tail. The items are taken over and used up by the sending.
Awaitable<base::Result<XmpClusteringTask>> post_task(Session s, base::Uuid select_product_id,
                                                     std::vector<XmpClusterItem> xmps,
                                                     PresetType cluster_type) {
    // The bodies can reach hundreds of megabytes: the document is written around an empty
    // "xmps" list and the items are streamed into its place one by one, so the request never
    // holds the bodies a second time.
    OrderedJson written = OrderedJson::object();
    // This must stay an empty array under exactly this key, because the split below searches for
    // its written form.
    written["xmps"] = OrderedJson::array();
    written["cluster_type"] = wire_name(cluster_type);
    RecordModel model{
        "clustering_tasks", base::Uuid::new_v4().to_hyphenated(), std::move(written), {}};
    const std::string frame = jsonapi::write_document(jsonapi::document_from_record(model));
    constexpr std::string_view kEmptyList = R"("xmps":[])";
    // The search relies on the writer putting no spaces between key and value. Text inside a JSON
    // string cannot match by accident, since its quotes would be escaped.
    const auto at = frame.find(kEmptyList);
    if (at == std::string::npos) co_return base::Error("Could not write the clustering task");
    // The marker is 9 characters long, so the cut falls 8 characters in, between the brackets:
    // head ends with "xmps":[ and tail starts with ]. With no items the two join up to the
    // original document again.
    auto head = std::make_shared<std::string>(frame.substr(0, at + kEmptyList.size() - 1));
    auto tail = std::make_shared<std::string>(frame.substr(at + kEmptyList.size() - 1));
    // Head, tail, items and the counter are held by shared pointers, so copies of the source work
    // on the same list and the same position and never duplicate the bodies.
    auto items = std::make_shared<std::vector<XmpClusterItem>>(std::move(xmps));
    // Each item as JSON: the id and the body, which as base64 needs no escaping (any other
    // body goes through the JSON writer).
    auto plain = [](const std::string& body) {
        // An empty body passes this test as well and is written as "".
        return std::all_of(body.begin(), body.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' ||
                   c == '=';
        });
    };
    // Builds the text of one item. The comma goes in front of each item but the first, so the list
    // closes properly without knowing which item is the last.
    auto item_text = [plain](const XmpClusterItem& item, bool first) {
        std::string text = first ? "{\"id\":\"" : ",{\"id\":\"";
        text += item.id.to_hyphenated();
        text += "\",\"body\":";
        if (plain(item.body)) {
            text += '"';
            text += item.body;
            text += '"';
        } else {
            // dump() adds the surrounding quotes itself, unlike the branch above, which writes
            // them by hand.
            text += OrderedJson(item.body).dump();
        }
        return text + "}";
    };
    // The length is declared before the first byte is sent, so it must equal what the source
    // yields. Any change to item_text needs the same change in this sum.
    std::uint64_t length = head->size() + tail->size();
    for (std::size_t i = 0; i < items->size(); ++i) {
        const auto& item = (*items)[i];
        // The 2 stands for the quotes around a plain body. A first item with the body "abcd"
        // counts 0 + 6 + 38 + 8 + 6 + 1 = 59 bytes, and a second one like it 60 because of its
        // comma.
        const std::uint64_t body =
            plain(item.body) ? item.body.size() + 2 : OrderedJson(item.body).dump().size();
        // {"id":"<36>","body":<body>} and the comma before every item but the first.
        length += (i == 0 ? 0 : 1) + 6 + 38 + 8 + body + 1;
    }
    auto next = std::make_shared<std::size_t>(0);
    http::ChunkSource source =
        [head, tail, items, next,
         item_text]() -> Awaitable<base::Result<std::optional<std::string>>> {
        // Each call takes the next step number. With two items, 0 gives the head, 1 and 2 the
        // items, 3 the tail, and each later call an empty optional, which marks the end.
        const std::size_t n = (*next)++;
        if (n == 0) co_return std::optional<std::string>(*head);
        if (n <= items->size()) {
            auto& item = (*items)[n - 1];
            // The text has to be built before the body is released below. Swapping with a
            // temporary gives the memory back, which clear() need not do, and it also means the
            // source can be run through only once.
            std::string text = item_text(item, n == 1);
            // Sent: the body is not needed any more.
            std::string().swap(item.body);
            co_return std::optional<std::string>(std::move(text));
        }
        if (n == items->size() + 1) co_return std::optional<std::string>(*tail);
        co_return std::optional<std::string>();
    };
    // No task id exists yet, so this picks the collection URL with its closing slash.
    auto builder = s.post_request(clustering_task_url(s, select_product_id, std::nullopt));
    builder.header("Content-Type", "application/json");
    builder.stream(std::move(source), length);
    auto reply = co_await builder.send();
    if (!reply.ok()) co_return std::move(reply).error();
    auto task = co_await read_one<XmpClusteringTask>(std::move(*reply), &read_xmp_clustering_task);
    if (!task.ok()) co_return std::move(task).error();
    // Logged only after the reply has been decoded, so a failed post leaves no such trace line.
    TAVO_TRACE(kTraceTarget, "post_new_clustering_task response: {}",
               clustering_task_log_text(*task));
    co_return std::move(task).value();
}

Awaitable<base::Result<std::optional<XmpClusteringTask>>> fetch_task(Session s,
                                                                     base::Uuid select_product_id,
                                                                     base::Uuid task_id) {
    auto reply = co_await s.get_request(clustering_task_url(s, select_product_id, task_id)).send();
    if (!reply.ok()) co_return std::move(reply).error();
    // No such task (yet): the caller tells this apart from a failed poll.
    if (reply->status() == 404) co_return std::optional<XmpClusteringTask>();
    // Any other status goes through the normal reader, so the result has three outcomes: an error,
    // an empty optional for 404, or the task.
    auto task = co_await read_one<XmpClusteringTask>(std::move(*reply), &read_xmp_clustering_task);
    if (!task.ok()) co_return std::move(task).error();
    co_return std::optional<XmpClusteringTask>(std::move(task).value());
}

}  // namespace

// The public methods are not coroutines themselves. They pass a copy of the session to the
// functions above, so the awaitable stays valid even if this Session is destroyed before it is
// run.
Awaitable<base::Result<std::vector<Preset>>> Session::get_select_projects(
    base::Uuid select_id) const {
    return list_projects(*this, select_id);
}

Awaitable<base::Result<Preset>> Session::create_select_project(
    base::Uuid select_id, std::optional<base::Uuid> cluster_id, std::string name,
    std::optional<PresetType> preset_type) const {
    return create_project(*this, select_id, cluster_id, std::move(name), preset_type);
}

Awaitable<base::Result<Preset>> Session::update_select_project(base::Uuid project_id,
                                                               SelectProjectUpdate update) const {
    return update_project(*this, project_id, std::move(update));
}

Awaitable<base::Result<Preset>> Session::get_select_project(base::Uuid project_id) const {
    return fetch_project(*this, project_id);
}

Awaitable<base::Result<void>> Session::delete_select_project(base::Uuid project_id) const {
    return delete_project(*this, project_id);
}

// The items are moved along the whole way, so a caller that also moves them in never has the large
// bodies copied.
Awaitable<base::Result<XmpClusteringTask>> Session::post_new_clustering_task(
    base::Uuid select_product_id, std::vector<XmpClusterItem> xmps, PresetType cluster_type) const {
    return post_task(*this, select_product_id, std::move(xmps), cluster_type);
}

Awaitable<base::Result<std::optional<XmpClusteringTask>>> Session::get_clustering_task(
    base::Uuid select_product_id, base::Uuid task_id) const {
    return fetch_task(*this, select_product_id, task_id);
}

}  // namespace tavo::cloud
