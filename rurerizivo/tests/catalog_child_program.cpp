// A catalog child for the runner's tests: jobs that answer, fail, run for ever, grow without
// bound, write a file past their bound, flood their reply, count their runs or stream lines
// before it.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "rurerizivo/catalog_child.hpp"

int main(int argc, char** argv) {
    using nlohmann::json;
    using tavo::base::Error;
    using tavo::base::Result;
    namespace r = tavo::rurerizivo;
    r::add_catalog_job("echo", [](const json& request) -> Result<json> { return request; });
    r::add_catalog_job("fail", [](const json&) -> Result<json> {
        return Error("the catalog has no such table")
            .context("Could not open lrcat")
            .with_status(404);
    });
    r::add_catalog_job("sleep", [](const json&) -> Result<json> {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    r::add_catalog_job("spin", [](const json&) -> Result<json> {
        for (volatile unsigned long i = 0;; i = i + 1) {
        }
    });
    r::add_catalog_job("grow", [](const json&) -> Result<json> {
        std::vector<std::vector<char>> kept;
        for (;;) kept.emplace_back(std::size_t{1} << 20, 'x');  // touched, so resident
    });
    r::add_catalog_job("write", [](const json& request) -> Result<json> {
        FILE* file = std::fopen(request.at("path").get<std::string>().c_str(), "w");
        if (file == nullptr) return Error("cannot make the file");
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 1024; ++i) {
            if (std::fwrite(block.data(), 1, block.size(), file) != block.size()) break;
        }
        std::fclose(file);
        return Error("the file was not bounded");
    });
    // Notes its run in the file the request names, then answers after the pause it names.
    r::add_catalog_job("count", [](const json& request) -> Result<json> {
        FILE* file = std::fopen(request.at("path").get<std::string>().c_str(), "a");
        if (file == nullptr) return Error("cannot open the file");
        std::fputs("ran\n", file);
        std::fclose(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(request.at("pause_ms").get<int>()));
        return request;
    });
    r::add_catalog_job("flood", [](const json&) -> Result<json> {
        return json(std::string(std::size_t{4} << 20, 'x'));
    });
    // Sends `count` lines of `bytes` each ("x"), then replies how many the engine took.
    r::add_streaming_catalog_job(
        "lines", [](const json& request, const r::CatalogJobEmit& emit) -> Result<json> {
            const auto count = request.at("count").get<int>();
            const std::string text(request.at("bytes").get<std::size_t>(), 'x');
            int sent = 0;
            for (; sent < count; ++sent) {
                if (!emit(json{{"n", sent}, {"text", text}}).ok()) break;
            }
            return json{{"sent", sent}};
        });
    return r::catalog_child_main(argc, argv);
}
