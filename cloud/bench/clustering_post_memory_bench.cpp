// Peak memory of a cloud clustering submission of 100 archetype XMPs of 1 MiB of base64 each
// (100 MiB of bodies): every allocation of the program is counted, and a loopback peer reads
// and drops the request, so the figure is the client's alone. "peak_over_items_MiB" is what
// the submission holds beyond the items themselves; a body written whole into the request
// would add another 100 MiB.

#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "cloud/bench/allocation_meter.hpp"
#include "cloud/session.hpp"
#include "cloud/tests/run_sync.hpp"

namespace {

using namespace tavo;  // NOLINT(google-build-using-namespace)
namespace asio = boost::asio;

constexpr int kItems = 100;
constexpr std::size_t kBodySize = std::size_t{1} << 20;

// Answers every request with a clustering task after reading and dropping its body.
class SinkPeer {
  public:
    // Port 0 lets the system pick a free port, which base_url() reads back from the acceptor. The
    // acceptor is already listening when the constructor returns, so a client may connect before
    // the thread reaches accept().
    SinkPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is usually blocked in accept(), so a throwaway connection wakes it. stop_ must be
    // set before connecting; otherwise serve() could take the connection for a request and the
    // join might never end.
    ~SinkPeer() {
        stop_ = true;
        asio::io_context poke;
        asio::ip::tcp::socket s(poke);
        boost::system::error_code ec;
        s.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    [[nodiscard]] std::string base_url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
    }

  private:
    void serve() {
        while (!stop_) {
            asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stop_) return;
            asio::streambuf head;
            // read_until may read past the blank line. header_end counts the bytes up to and
            // including it, and whatever follows in head is already body.
            const std::size_t header_end = asio::read_until(socket, head, "\r\n\r\n", ec);
            if (ec) continue;
            std::string headers(asio::buffers_begin(head.data()),
                                asio::buffers_begin(head.data()) + header_end);
            std::size_t length = 0;
            for (const char* name : {"content-length: ", "Content-Length: "}) {
                if (const auto at = headers.find(name); at != std::string::npos) {
                    length = std::stoull(headers.substr(at + std::string(name).size()));
                }
            }
            // Counts the body bytes still on the wire. With a length of 1000, 700 bytes in head
            // and a header_end of 200, 500 have arrived and 500 are left. The min keeps the
            // unsigned subtraction from wrapping when more has arrived than was announced.
            std::size_t left = length - std::min(length, head.size() - header_end);
            // A fixed buffer on the stack, so draining 100 MiB adds nothing to the counted
            // allocations.
            char buffer[65536];
            while (left > 0 && !ec) {
                left -= socket.read_some(asio::buffer(buffer, std::min(left, sizeof buffer)), ec);
            }
            const std::string body =
                R"({"data":{"type":"clustering_tasks","id":"00000000-0000-4000-8000-000000000001",)"
                R"("attributes":{"id":"00000000-0000-4000-8000-000000000001","xmps":[],)"
                R"("status":"Pending","inserted_at":"2025-03-01T10:00:00Z",)"
                R"("updated_at":"2025-03-01T10:00:00Z"}}})";
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
            asio::write(socket, asio::buffer(reply), ec);
        }
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_ClusteringSubmissionPeakMemory(benchmark::State& state) {
    SinkPeer peer;
    const auto api = std::make_shared<const cloud::Session>(
        cloud::Session::create(boost::urls::url(*boost::urls::parse_uri(peer.base_url())),
                               cloud::AuthStore{}, std::nullopt)
            .value());
    double peak_over_items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<cloud::XmpClusterItem> items;
        for (int i = 0; i < kItems; ++i) {
            items.push_back(
                cloud::XmpClusterItem{std::string(kBodySize, 'Q'), base::Uuid::new_v4()});
        }
        // The peak restarts once the items exist, so their own bytes are in the baseline and only
        // what the submission adds shows up. The items are then moved in, since a copy would count
        // as another 100 MiB.
        const std::int64_t with_items = tavo::cloud::bench::restart_peak();
        state.ResumeTiming();
        auto posted = cloud::testing::run_sync(api->post_new_clustering_task(
            base::Uuid::new_v4(), std::move(items), cloud::PresetType::Colour));
        if (!posted.ok()) state.SkipWithError(posted.error().chain().c_str());
        // Peak less baseline, in MiB: a baseline of 101 MiB and a peak of 103 MiB give 2. Each
        // iteration overwrites the figure, so the counter reports the last one.
        peak_over_items =
            static_cast<double>(tavo::cloud::bench::peak_bytes() - with_items) / (1 << 20);
    }
    state.counters["peak_over_items_MiB"] = peak_over_items;
    state.counters["items_MiB"] = static_cast<double>(kItems * kBodySize) / (1 << 20);
}
// The iteration count is fixed because each round builds and sends the full 100 MiB.
BENCHMARK(BM_ClusteringSubmissionPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
