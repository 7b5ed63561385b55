#include "monitor.hpp"

#include <gtest/gtest.h>

#include "service_client.hpp"

namespace vc {
namespace {

using MonitorProbe = test::ServiceRequestsTest;

TEST_F(MonitorProbe, ModelListGivesTheStatus) {
    auto ok = run(probe_model_list(client_, site(), "vk-dev-key"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, 200);
    auto req = last_request();
    EXPECT_EQ(req["method"], "GET");
    EXPECT_EQ(req["path"], "/v1/models");
    EXPECT_EQ(header_of(req, "authorization"), "Bearer vk-dev-key");

    auto refused = run(probe_model_list(client_, site(), "vk-unknown"));
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(*refused, 401);

    reply_once("/v1/models", 502, "bad gateway");
    auto outage = run(probe_model_list(client_, site(), "vk-dev-key"));
    ASSERT_TRUE(outage) << outage.error();
    EXPECT_EQ(*outage, 502);
}

}  // namespace
}  // namespace vc
