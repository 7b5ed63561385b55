#include "relay_workers.hpp"

#include <boost/asio/post.hpp>

namespace vc::relay_detail {

namespace {

using Shards = std::vector<std::unique_ptr<RelayWorkers::Shard>>;

// Joins the threads and frees the shards when it goes, whether the job that holds it ran or was
// dropped with its executor.
struct Joiner {
    Shards shards;

    explicit Joiner(Shards s) : shards(std::move(s)) {}
    Joiner(Joiner&&) = default;
    Joiner& operator=(Joiner&&) = delete;
    ~Joiner() {
        for (auto& s : shards)
            if (s->thread.joinable())
                s->thread.join();
        // Pools first: their sockets and timers belong to the io_contexts.
        for (auto& s : shards)
            s->pool.reset();
        shards.clear();
    }
};

}  // namespace

RelayWorkers::~RelayWorkers() {
    bool on_own_thread = false;
    for (auto& s : shards_) {
        s->work.reset();
        s->ioc.stop();
        on_own_thread = on_own_thread || s->thread.get_id() == std::this_thread::get_id();
    }
    Joiner joiner(std::move(shards_));
    if (on_own_thread) {
        // The job holds the only reference, so the joining happens where the job ends.
        asio::post(outside_, [held = std::make_shared<Joiner>(std::move(joiner))] {});
    }
}

void RelayWorkers::start(std::size_t count, const UpstreamBase& base,
                         const UpstreamSettings& settings,
                         const std::shared_ptr<asio::ssl::context>& tls,
                         const UpstreamConnectFn& connect) {
    for (std::size_t i = 0; i < count; ++i) {
        auto shard = std::make_unique<Shard>();
        shard->pool =
            std::make_shared<UpstreamPool>(shard->ioc.get_executor(), base, settings, tls, connect);
        shard->thread = std::thread([&ioc = shard->ioc] { ioc.run(); });
        shards_.push_back(std::move(shard));
    }
}

}  // namespace vc::relay_detail
