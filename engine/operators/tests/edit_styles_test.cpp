// The edit operator's style calls against a loopback fake of the cloud service and a given
// catalogue: the merged listing with its model states and cover clean-up, one style, a new
// style, an update, and stopping an upload.

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/log.hpp"
#include "base/tests/temp_dir.hpp"
#include "cloud/tests/fake_cloud.hpp"
#include "engine/operators/edit_operator.hpp"
#include "engine/tests/edit_operator_fixture.hpp"

namespace tavo::engine::operators::style_calls_test {

namespace fs = std::filesystem;
using cloud::testing::FakeReply;
using engine::testing::EditOperatorTest;
using tavo::edit::style::StyleAuthor;
using tavo::edit::style::StyleStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The tests run the operator's style calls against a loopback cloud with canned replies, and check
// the results, the requests it received and the files left on disk. The JSON helpers build single
// records, and the fixture's serve_ methods wrap them into replies registered by method and path.
// Catalogue styles come in by publish(), and models and covers are stood in for by one-byte files
// under the temporary folder. Replies, index and files must be in place before the call that needs
// them; several tests replace a reply midway to move the same style or account into another state.
std::string project_json(const base::Uuid& id, const std::string& name,
                         const std::string& extra = {}) {
    // Doubled braces are literal ones in a format string. The extra text is spliced in straight
    // after the last attribute, so it has to begin with a comma and must not close the object. The
    // version id is new on each call.
    return fmt::format(R"({{"type":"projects","id":"{}","attributes":{{"version-id":"{}",)"
                       R"("created-at":"2025-03-01T10:00:00Z","name":"{}","locked":false,)"
                       R"("allow-corrections":true{}}}}})",
                       id.to_hyphenated(), base::Uuid::new_v4().to_hyphenated(), name, extra);
}

// The second is put behind a fixed 0, so it must be a single digit: 2 gives 10:00:02Z, while 10
// would give the malformed 10:00:010Z. It sets both timestamps, so a larger value makes a newer
// link.
std::string sharelink_json(const base::Uuid& id, const std::string& status, int second) {
    return fmt::format(
        R"({{"type":"share_links","id":"{}","attributes":{{"status":"{}",)"
        R"("updated-at":"2025-03-01T10:00:0{}Z","inserted-at":"2025-03-01T09:00:0{}Z",)"
        R"("project-version-id":"{}"}}}})",
        id.to_hyphenated(), status, second, second, base::Uuid::new_v4().to_hyphenated());
}

// Both ids are new on each call, so a test has to keep the returned style to refer to it later.
// Without a slug there is no project info, and no bought style can match the entry.
tavo::edit::style::StyleInfo catalogue_style(const std::string& name,
                                             std::optional<std::string> slug = std::nullopt) {
    tavo::edit::style::StyleInfo s;
    s.id = base::Uuid::new_v4();
    s.version_id = base::Uuid::new_v4();
    s.name = name;
    s.status = StyleStatus::Complete;
    s.author = StyleAuthor::named("Ana Ruiz");
    s.description = "Soft light";
    s.links = {"https://example.invalid/ana"};
    if (slug)
        s.project_info = tavo::edit::style::PresetProjectInfo{std::nullopt, slug, std::nullopt};
    return s;
}

// Sets up an operator that has the fake cloud as its service and a channel as its catalogue. Only
// the product look-up is answered from the start; each test registers the other replies it needs.
class EditStyles : public EditOperatorTest {
  protected:
    EditStyles() : EditOperatorTest({.pool = "edit-styles-test"}) {}
    void SetUp() override {
        EditOperatorTest::SetUp();
        auto env = std::make_shared<scan::EditEnvironment>();
        env->edit_workspace_dir = dir_.path();
        env->edit_services_base_url = cloud_.base_url() + "/";
        auto b = operator_builder(env);
        b.artist_style_index_receiver = index_rx_;
        auto op = std::move(b).build();
        ASSERT_TRUE(op.ok()) << op.error().chain();
        op_ = std::move(*op);
        // The list and create calls are given only the account. This reply leads from it to the
        // product id that projects_path() contains, so without it they could not reach the
        // projects.
        cloud_.on("GET", "/api/accounts/" + account_.to_hyphenated() + "/relationships/products",
                  FakeReply::json(200, fmt::format(R"({{"data":[{{"type":"products","id":"{}",)"
                                                   R"("attributes":{{"name":"select"}}}}]}})",
                                                   select_.to_hyphenated())));
    }
    // Each list goes out under version 7, even when a test publishes twice, so a second list
    // differs from the first by its content alone.
    void publish(std::vector<tavo::edit::style::StyleInfo> styles) {
        tavo::edit::style::DownloadableStyleIndex index;
        index.version = 7;
        index.styles = std::move(styles);
        index_tx_.send(index);
    }
    std::string projects_path() const {
        return "/api/select/" + select_.to_hyphenated() + "/relationships/projects";
    }
    std::string project_path(const base::Uuid& id) const {
        return "/api/select/projects/" + id.to_hyphenated();
    }
    // An empty vector gives a valid reply with an empty data array, which stands for an account
    // without styles. Calling this again changes what the account holds for the calls that follow.
    void serve_projects(const std::vector<std::string>& projects) {
        std::string data;
        for (const auto& p : projects) data += (data.empty() ? "" : ",") + p;
        cloud_.on("GET", projects_path(), FakeReply::json(200, R"({"data":[)" + data + "]}"));
    }
    // The reply is bound to one style's path, and the links keep the order given. An empty vector
    // stands for a style with no trained version.
    void serve_sharelinks(const base::Uuid& style, const std::vector<std::string>& links) {
        std::string data;
        for (const auto& l : links) data += (data.empty() ? "" : ",") + l;
        cloud_.on("GET", project_path(style) + "/relationships/sharelinks",
                  FakeReply::json(200, R"({"data":[)" + data + "]}"));
    }
    // Makes count records with the paths /p0, /p1 and so on, with a comma before each but the
    // first. A count of 0 gives an empty array, a style with nothing uploaded.
    void serve_locations(const base::Uuid& style, int count) {
        std::string data;
        for (int i = 0; i < count; ++i) {
            data += fmt::format(
                R"({}{{"type":"asset_locations","id":"{}","attributes":{{"path":"/p{}",)"
                R"("created-at":"2025-01-01T00:00:00Z","updated-at":"2025-01-01T00:00:00Z"}}}})",
                i == 0 ? "" : ",", base::Uuid::new_v4().to_hyphenated(), i);
        }
        cloud_.on("GET", project_path(style) + "/relationships/asset_locations",
                  FakeReply::json(200, R"({"data":[)" + data + "]}"));
    }
    // Takes an awaitable of any result type and blocks the test thread until it has ended. There
    // is no time limit, so an operator call that never finishes hangs the test.
    template <typename A>
    auto run(A awaitable) {
        return base::spawn_task(ioc_.get_executor(), std::move(awaitable), "style call").wait();
    }
    // Creates the parent folders too. An existing file is cut back to the one byte, which is
    // enough because the tests look only at whether a file exists.
    void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
    fs::path covers() const { return dir_.path() / "style-covers"; }

    base::log::ScopedCapture capture_{base::log::Level::Debug};
    base::testing::TempDir dir_{"edit-styles"};
    cloud::testing::FakeCloud cloud_;
    // Has to stay above the two members below, which are initialised from it in order of
    // declaration. The sender is a reference into this pair, the receiver a copy.
    std::pair<tavo::edit::style::StyleIndexSender, tavo::edit::style::StyleIndexReceiver> channel_ =
        base::watch::channel(tavo::edit::style::DownloadableStyleIndex{});
    tavo::edit::style::StyleIndexSender& index_tx_ = channel_.first;
    tavo::edit::style::StyleIndexReceiver index_rx_ = channel_.second;
    base::Uuid account_ = base::Uuid::new_v4();
    base::Uuid select_ = base::Uuid::new_v4();
};

TEST_F(EditStyles, TheListMergesBoughtStylesAndTellsWhichModelsAreOnDisk) {
    const auto mine = base::Uuid::new_v4();
    const auto bought = base::Uuid::new_v4();
    const auto link = base::Uuid::new_v4();
    // The slug in the second project equals that of the catalogue style Warm below, and this match
    // is what merges the two.
    serve_projects(
        {project_json(mine, "Mine"),
         project_json(bought, "Bought", R"(,"project-info":{"purchased-preset-slug":"warm"})")});
    serve_sharelinks(mine, {sharelink_json(link, "active", 1)});
    serve_sharelinks(bought, {});
    // Only the bought style needs this reply: it has no sharelink, so its status depends on
    // whether material was uploaded. None was, hence Incomplete further down.
    serve_locations(bought, 0);
    const auto warm = catalogue_style("Warm", "warm");
    auto artist = catalogue_style("Film");
    auto bundled = catalogue_style("Basic");
    bundled.bundled = true;
    publish({warm, artist, bundled});
    // The user's model and the artist's model are on disk, under their two layouts.
    touch(dir_.path() / "models" / mine.to_hyphenated() / (link.to_hyphenated() + ".nml"));
    touch(dir_.path() / "models" / artist.id.to_hyphenated() / artist.version_id.to_hyphenated() /
          "model.nml");

    auto listed = run(op_->list_styles("Bearer tok", account_));
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    // Two user styles and three catalogue styles, less the one that was merged: 2 + 3 - 1 = 4.
    ASSERT_EQ(listed->size(), 4u);  // the bought catalogue style is not listed twice
    // The two user styles may come in either order, so they are looked up by name; only the
    // catalogue's places are checked by position.
    std::map<std::string, edit::StyleSummary> by_name;
    for (const auto& s : *listed) by_name[s.name] = s;
    // User styles first (in the order they finished), then the catalogue in index order.
    EXPECT_EQ((*listed)[2].name, "Film");
    EXPECT_EQ((*listed)[3].name, "Basic");

    const auto& m = by_name.at("Mine");
    EXPECT_EQ(m.model_id, link);
    EXPECT_EQ(m.model_downloaded, true);
    EXPECT_FALSE(m.author.has_value());
    // The entry keeps the user's name for it, while author, description and links are filled in
    // from the catalogue style with the same slug.
    const auto& b = by_name.at("Bought");
    EXPECT_EQ(b.status, StyleStatus::Incomplete);
    ASSERT_TRUE(b.author.has_value());
    EXPECT_EQ(b.author->name, "Ana Ruiz");
    EXPECT_EQ(b.description, "Soft light");
    EXPECT_THAT(b.links, ElementsAre("https://example.invalid/ana"));
    // Empty rather than false: with no version there is no model that could be on disk.
    EXPECT_FALSE(b.model_downloaded.has_value());  // no trained version yet
    const auto& f = by_name.at("Film");
    EXPECT_EQ(f.model_id, artist.version_id);
    EXPECT_EQ(f.model_downloaded, true);
    const auto& basic = by_name.at("Basic");
    // A bundled style counts as downloaded although it has no model id and no file was made for it
    // above.
    EXPECT_FALSE(basic.model_id.has_value());
    EXPECT_EQ(basic.model_downloaded, true);  // ships with the application
    // Nothing was asked to download.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The short sleep gives a download started in the background time to reach the fake cloud,
    // where its request would show up here.
    for (const auto& r : cloud_.requests())
        EXPECT_THAT(r.target, ::testing::Not(HasSubstr("/model")));
}

TEST_F(EditStyles, ABoughtStyleWithoutAuthorIsTheMakersAndOnlyTheFirstMatchTakesTheCatalogue) {
    const auto first = base::Uuid::new_v4();
    const auto second = base::Uuid::new_v4();
    const std::string slug = R"(,"project-info":{"purchased-preset-slug":"mono"})";
    serve_projects({project_json(first, "A", slug)});
    serve_sharelinks(first, {});
    serve_locations(first, 0);
    // The catalogue has no style of that slug: the user's entry is the maker's.
    publish({catalogue_style("Other", "else")});
    auto listed = run(op_->list_styles("tok", account_));
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    // One user style and the unrelated catalogue style; with no common slug nothing is merged.
    ASSERT_EQ(listed->size(), 2u);
    ASSERT_TRUE(listed->front().author.has_value());
    EXPECT_EQ(listed->front().author->kind, StyleAuthor::Kind::TavoCore);

    // Two user styles of one slug: the first in list order takes the catalogue's words.
    serve_projects({project_json(first, "A", slug), project_json(second, "B", slug)});
    // Only the second style needs new replies, since those registered for the first one are still
    // in force.
    serve_sharelinks(second, {});
    serve_locations(second, 0);
    const auto mono = catalogue_style("Mono", "mono");
    publish({mono});
    listed = run(op_->list_styles("tok", account_));
    ASSERT_TRUE(listed.ok()) << listed.error().chain();
    // Two user styles are left, because the catalogue's own entry was merged into the first of
    // them.
    ASSERT_EQ(listed->size(), 2u);
    // Which of the two styles comes first is not checked, only that the first place has the
    // catalogue's author and the second has not.
    EXPECT_EQ((*listed)[0].author->name, "Ana Ruiz");
    EXPECT_EQ((*listed)[1].author->kind, StyleAuthor::Kind::TavoCore);
    // The catalogue's description is not copied to the second match either, so the two entries do
    // not look alike.
    EXPECT_FALSE((*listed)[1].description.has_value());
}

TEST_F(EditStyles, ReapingKeepsListedCoversAndSubfoldersAndRemovesTheRest) {
    const auto mine = base::Uuid::new_v4();
    serve_projects({project_json(mine, "Mine")});
    serve_sharelinks(mine, {});
    serve_locations(mine, 0);
    const auto gone = base::Uuid::new_v4();
    std::string upper = mine.to_hyphenated();
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can have.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Four spellings of one id: hyphenated, in braces, upper case with an extension, and 32 digits
    // without hyphens. A cover is thus kept by the id its name stands for, not by an exact match
    // of text.
    const std::vector<std::string> kept = {mine.to_hyphenated(), "{" + mine.to_hyphenated() + "}",
                                           upper + ".jpg", mine.to_simple()};
    // An id that is not listed, a hidden file and a name that is no id at all: each is removed, by
    // a different reason.
    const std::vector<std::string> removed = {gone.to_hyphenated(), ".hidden", "notes.txt"};
    for (const auto& n : kept) touch(covers() / n);
    for (const auto& n : removed) touch(covers() / n);
    // The folder's name is itself an id that is not listed, so a file of that name would be
    // removed. It stays only because it is a folder.
    const auto folder = base::Uuid::new_v4().to_hyphenated();
    touch(covers() / folder / "inside");  // a subfolder

    // Without the switch nothing is touched.
    ASSERT_TRUE(run(op_->list_styles("tok", account_)).ok());
    for (const auto& n : removed) EXPECT_TRUE(fs::exists(covers() / n)) << n;

    // The last argument is the switch that turns the clean-up on; the call above left it at its
    // default.
    ASSERT_TRUE(run(op_->list_styles("tok", account_, false, true)).ok());
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(covers() / n)) << n;
    for (const auto& n : removed) EXPECT_FALSE(fs::exists(covers() / n)) << n;
    EXPECT_TRUE(fs::exists(covers() / folder / "inside"));
    EXPECT_TRUE(capture_->contains(
        base::log::Level::Info, "File with non-Uuid name found, filename: .hidden. Removing it."));

    // An account with no styles reaps every cover; a missing folder is only a warning.
    serve_projects({});
    ASSERT_TRUE(run(op_->list_styles("tok", account_, false, true)).ok());
    // The same files survived the previous clean-up, so it is the now empty list that removes
    // them.
    for (const auto& n : kept) EXPECT_FALSE(fs::exists(covers() / n)) << n;
    fs::remove_all(covers());
    // The call must still succeed: trouble with the covers folder is logged and does not fail the
    // listing.
    ASSERT_TRUE(run(op_->list_styles("tok", account_, false, true)).ok());
    EXPECT_TRUE(capture_->contains(base::log::Level::Warn, "Failed to reap style covers: "));
}

TEST_F(EditStyles, FailuresOfTheListingNameTheAccountOnlyPastTheSession) {
    // The product look-up and a style's resolution fail the list as a bad gateway.
    cloud_.on("GET", projects_path(), FakeReply::empty(500));
    auto failed = run(op_->list_styles("tok", account_, true, true));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(),
              "Failed to list styles for account " + account_.to_hyphenated());
    // The cloud's 500 is not passed through; the caller sees 502 for a service behind the operator
    // that failed.
    EXPECT_EQ(failed.error().status(), 502);

    const auto mine = base::Uuid::new_v4();
    serve_projects({project_json(mine, "Mine")});
    // The project list itself now succeeds and only one style's sharelinks fail. That fails the
    // whole listing instead of leaving the style out.
    cloud_.on("GET", project_path(mine) + "/relationships/sharelinks", FakeReply::empty(500));
    // The name is no id, so a successful listing with the clean-up switched on would remove this
    // file.
    touch(covers() / "stray");
    failed = run(op_->list_styles("tok", account_, true, true));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().status(), 502);
    EXPECT_TRUE(fs::exists(covers() / "stray"));  // a failed listing removes nothing

    // A client that cannot be built is its own error, with no status of the listing's.
    auto env = std::const_pointer_cast<scan::EditEnvironment>(op_->edit_environment());
    // Changed in place after the operator was built, and the next call already follows it. This
    // has to stay the last part of the test, as the operator no longer points to the fake cloud.
    env->edit_services_base_url = "http://cloud.invalid/";  // plain http off this machine
    failed = run(op_->list_styles("tok", account_));
    ASSERT_FALSE(failed.ok());
    // The error arises before the listing proper, so it carries neither the account's message nor
    // the 502.
    EXPECT_THAT(failed.error().chain(), ::testing::Not(HasSubstr("Failed to list styles")));
    EXPECT_NE(failed.error().status(), 502);
}

TEST_F(EditStyles, OneStyleFromTheCatalogueNeedsNoRequestAndFromTheCloudPicksItsModel) {
    const auto listed = catalogue_style("Warm");
    publish({listed});
    auto got = run(op_->get_style("", listed.id));
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(got->name, "Warm");
    // The empty token above would be of no use to the cloud; a style in the published index is
    // answered without any request.
    EXPECT_TRUE(cloud_.requests().empty());

    // Two active versions, only the older on disk: the older is the one edited with.
    const auto style = base::Uuid::new_v4();
    const auto older = base::Uuid::new_v4();
    const auto newer = base::Uuid::new_v4();
    // One style is served as an object under data, not as an array as in the listing.
    cloud_.on("GET", project_path(style),
              FakeReply::json(200, R"({"data":)" + project_json(style, "Mine") + "}"));
    serve_sharelinks(style,
                     {sharelink_json(older, "active", 1), sharelink_json(newer, "active", 2)});
    touch(dir_.path() / "models" / style.to_hyphenated() / (older.to_hyphenated() + ".nml"));
    got = run(op_->get_style("Bearer tok", style));
    ASSERT_TRUE(got.ok()) << got.error().chain();
    // Two answers are kept apart: the newest version is the style's model, but editing uses the
    // version whose file is present.
    EXPECT_EQ(got->editable_sharelink_id, older);
    EXPECT_EQ(got->model_sharelink_id, newer);
    EXPECT_EQ(got->status, StyleStatus::Complete);
    // A token that already has the Bearer prefix is sent as it is, without a second one.
    EXPECT_EQ(cloud_.requests().back().header("authorization").value_or(""), "Bearer tok");
    fs::remove_all(dir_.path() / "models");
    got = run(op_->get_style("tok", style));
    ASSERT_TRUE(got.ok());
    // With no model file left, there is nothing older to prefer, and the newest version is the one
    // to edit with.
    EXPECT_EQ(got->editable_sharelink_id, newer);

    // With no version yet, uploaded material makes it Preprocessing.
    serve_sharelinks(style, {});
    struct Case {
        int locations;
        StyleStatus status;
    };
    // The sharelinks are empty for both cases, so the count alone decides: 0 locations give
    // Incomplete, 2 give Preprocessing.
    for (const auto& c : {Case{0, StyleStatus::Incomplete}, Case{2, StyleStatus::Preprocessing}}) {
        serve_locations(style, c.locations);
        got = run(op_->get_style("tok", style));
        ASSERT_TRUE(got.ok()) << got.error().chain();
        EXPECT_EQ(got->status, c.status) << c.locations;
    }
    // When the locations cannot be read, the two states cannot be told apart, and the call fails
    // instead of choosing one.
    cloud_.on("GET", project_path(style) + "/relationships/asset_locations", FakeReply::empty(500));
    got = run(op_->get_style("tok", style));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "Failed to fetch asset locations");
}

TEST_F(EditStyles, CreatingAndUpdatingGoToTheCloudWithTheCallersToken) {
    const auto created = base::Uuid::new_v4();
    // The path is the one the listing reads; replies are registered by method as well, so the two
    // do not get in each other's way.
    cloud_.on("POST", projects_path(),
              FakeReply::json(200, R"({"data":)" + project_json(created, "Wedding") + "}"));
    auto style = run(op_->create_style("Bearer tok", account_, "Wedding"));
    ASSERT_TRUE(style.ok()) << style.error().chain();
    EXPECT_EQ(style->id, created);
    EXPECT_EQ(style->status, StyleStatus::Incomplete);
    EXPECT_EQ(style->active_sharelink_count, 0u);
    EXPECT_FALSE(style->model_sharelink_id.has_value());
    // Copied, since the calls below add requests. That the last request is the POST also shows
    // that nothing more was fetched about the new style.
    const auto post = cloud_.requests().back();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("authorization").value_or(""), "Bearer tok");
    EXPECT_THAT(post.body, HasSubstr(R"("name":"Wedding")"));
    EXPECT_TRUE(capture_->contains(base::log::Level::Info,
                                   "Created new Edit style with ID " + created.to_hyphenated()));

    cloud_.on("POST", projects_path(), FakeReply::empty(500));
    auto refused = run(op_->create_style("tok", account_, "Again"));
    ASSERT_FALSE(refused.ok());
    // The line for the first style is still in the capture, so the search is for the nil id, which
    // a refused creation would have had to log.
    EXPECT_FALSE(capture_->contains(base::log::Level::Info, "Created new Edit style with ID " +
                                                                base::Uuid::nil().to_hyphenated()));

    cloud_.on("PATCH", project_path(created),
              FakeReply::json(200, R"({"data":)" + project_json(created, "Wedding") + "}"));
    // Only locked is set. The fields left unset must be missing from the body, as the checks below
    // require, so that an update does not touch them.
    edit::UpdateStyleParameters params;
    params.style_id = created;
    params.locked = true;
    ASSERT_TRUE(run(op_->update_style("tok", params)).ok());
    const auto patch = cloud_.requests().back();
    EXPECT_EQ(patch.header("authorization").value_or(""), "Bearer tok");
    EXPECT_THAT(patch.body, HasSubstr(R"("locked":true)"));
    EXPECT_THAT(patch.body, ::testing::Not(HasSubstr("name")));
    EXPECT_THAT(patch.body, ::testing::Not(HasSubstr("allow-corrections")));
    // The reply is replaced for the same path and parameters, so only the cloud's refusal can make
    // this call fail.
    cloud_.on("PATCH", project_path(created), FakeReply::empty(404));
    EXPECT_FALSE(run(op_->update_style("tok", params)).ok());
}

TEST_F(EditStyles, CancellingAnUploadWaitsForItsTaskThenRemovesItsTrainingData) {
    const auto style = base::Uuid::new_v4();
    // The training data folder is named by the id without hyphens, unlike the folders of models
    // and the files of covers.
    const fs::path folder = dir_.path() / "training-data" / style.to_simple();
    touch(folder / "a.dng");
    // A style that never uploaded here: nothing is touched.
    EXPECT_FALSE(*run(op_->cancel_style_upload(base::Uuid::new_v4())));
    // The cancel of an unknown style returned false and left the data of this other style alone.
    EXPECT_TRUE(fs::exists(folder / "a.dng"));

    // Stopped, the upload takes a moment on its way out, then writes one more file (making
    // the folder again if it has gone); that file must not survive the cancel. The folder
    // staying while the task still runs cannot be seen to happen, only to fail: a cancel
    // that does not wait removes it at once, so a short look while stopped is enough. The
    // end of the task is then awaited before the folder is looked at.
    edit::UploadOperation upload;
    // Taken before the operation is moved into the operator's map; the task keeps this token and
    // sees the stop requested there.
    auto token = upload.stop.token();
    // Shared, and captured by value in the task, so that both stay valid if the test ends early
    // while the task is still running.
    auto removed_while_running = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::promise<void>>();
    auto task_ended = ended->get_future();
    upload.task = std::make_shared<base::TaskHandle<void>>(base::spawn_task(
        ioc_.get_executor(),
        [token, folder, removed_while_running, ended]() -> boost::asio::awaitable<void> {
            // Nothing below happens until the cancel requests the stop, so the upload counts as
            // running when cancel_style_upload begins.
            co_await base::async_wait(token);
            // These 50 ms are the time in which a cancel that does not wait would already have
            // removed the folder.
            boost::asio::steady_timer moment(co_await boost::asio::this_coro::executor,
                                             std::chrono::milliseconds(50));
            co_await moment.async_wait(boost::asio::use_awaitable);
            *removed_while_running = !fs::exists(folder);
            fs::create_directories(folder);
            std::ofstream(folder / "late.dng") << "y";
            // Set after the late file is written, so whoever waits for the future knows the task
            // has no more files to make.
            ended->set_value();
        },
        "upload"));
    {
        // The block frees the mutex before the cancel is called, which would otherwise be kept out
        // of the map for as long as the test held it.
        std::lock_guard lock(op_->upload_operations()->mu);
        op_->upload_operations()->value[style] = std::move(upload);
    }
    EXPECT_TRUE(*run(op_->cancel_style_upload(style)));
    // An ASSERT with a limit, so a task that was never stopped ends the test here instead of
    // blocking it.
    ASSERT_EQ(task_ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(*removed_while_running);
    // late.dng was written after the stop, so the folder can only be gone if it was removed after
    // the task had ended.
    EXPECT_FALSE(fs::exists(folder));
    // The entry stays; a finished task's cancel still removes what is there.
    touch(folder / "b.dng");
    // True tells that the operator knows an upload of this style, not that one was still running.
    EXPECT_TRUE(*run(op_->cancel_style_upload(style)));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(*run(op_->cancel_style_upload(style)));  // nothing left: still true
}

}  // namespace tavo::engine::operators::style_calls_test
