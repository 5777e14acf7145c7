#include "engine/handlers/xmp_cluster_ws.hpp"

#include <optional>
#include <utility>

#include "base/log.hpp"
#include "edit/style/cloud_client.hpp"
#include "engine/operators/edit/cloud_clustering.hpp"

namespace tavo::engine::handlers {

namespace {

using operators::edit::SubmitClusterEgress;
using operators::edit::SubmitClusterIngress;

constexpr const char* kHandlerTarget = "tavo_revera_engin::handlers::edit";
constexpr const char* kOperatorTarget = "tavo_revera_engin::operators::edit";

}  // namespace

std::function<filters::Task(const filters::EditContext&, http::WsUpgrade)> submit_cluster_ws(
    std::shared_ptr<base::BlockingPool> blocking) {
    return [blocking = std::move(blocking)](const filters::EditContext& context,
                                            http::WsUpgrade upgrade) -> filters::Task {
        const base::log::Span span(base::log::Level::Info, kHandlerTarget, "submit_cluster");
        auto services = std::make_shared<operators::edit::XmpClusteringServices>();
        services->blocking = blocking;
        const auto& env = context.edit ? context.edit->edit_environment() : scan::EngineSettings();
        if (env) {
            services->edit_workspace_dir = env->edit_workspace_dir;
            services->derived_data_dir = env->derived_data_dir;
        }
        services->upload_bw_dngs =
            context.shared.feature_flags.is_enabled(feature_flags::FeatureFlagKind::UploadBwDngs);
        // The cloud step and the black-and-white collection run on the operator's jobs.
        if (context.edit && env && context.edit->runtime() && context.edit->blocking()) {
            auto jobs = operators::edit::automatic_style_services(*context.edit,
                                                                  context.shared.feature_flags);
            services->cloud_step = operators::edit::cloud_clustering_step(jobs);
            services->bw_collection = operators::edit::bw_collection_start(jobs);
        }
        edit::style::StyleCloudSettings cloud;
        if (env) cloud = {env->edit_services_base_url, env->http_proxy};

        auto session = [services, cloud](http::WsIngressStream<SubmitClusterIngress> ingress,
                                         http::WsEgressSink<SubmitClusterEgress> egress)
            -> boost::asio::awaitable<base::Result<void>> {
            // A span belongs to the thread that opened it: held while the session waits, it
            // would stand over the records of every other request served on that thread.
            // So the session's spans are open only around its own work here, never across
            // a wait.
            std::optional<base::log::Span> outer;
            outer.emplace(base::log::Level::Info, kOperatorTarget, "submit_cluster");
            std::optional<base::log::Span> inner;
            inner.emplace(base::log::Level::Info, kOperatorTarget,
                          "handling_xmp_clustering_websocket_connection");
            // Named before the co_await: some optimising compilers destroy the captures of a lambda
            // written inside a co_await expression twice.
            auto next = [ingress]() mutable { return ingress.next(); };
            auto send = [egress](const SubmitClusterEgress& m) mutable { return egress.send(m); };
            auto connect =
                [cloud](const std::string& token) -> base::Result<operators::edit::CloudHandle> {
                // As on the other style routes: with no edit services nothing
                // leaves the machine, and the client learns which setting is missing.
                if (cloud.edit_services_base_url.empty()) {
                    return base::Error(
                        "No edit services are configured (set --edit-services-base-url)");
                }
                return edit::style::build_cloud_http_client(cloud, token);
            };
            auto run = [services](operators::edit::SubmitCluster request,
                                  operators::edit::CloudHandle client,
                                  operators::edit::ClusterSender responses) {
                return operators::edit::execute_xmp_clustering(
                    std::move(request), std::move(client), std::move(responses), services);
            };
            inner.reset();
            outer.reset();
            co_await operators::edit::run_xmp_clustering_session(
                std::move(next), std::move(send), std::move(connect), std::move(run));
            outer.emplace(base::log::Level::Info, kOperatorTarget, "submit_cluster");
            TAVO_INFO(kOperatorTarget, "XMP clustering websocket closed");
            co_return base::Result<void>();
        };
        co_return http::handle_ws<SubmitClusterIngress, SubmitClusterEgress>(
            upgrade, std::move(session), http::WsOptions{false});
    };
}

}  // namespace tavo::engine::handlers
