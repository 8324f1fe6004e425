/*
 * Checks which configurations pass validation, what the rejected ones report, a few defaults, the
 * printed forms of errors and when global traversal is chosen. Validation is table-driven: each
 * case changes a default configuration and states the exact outcome. The traversal test starts
 * from one configuration that qualifies and varies it or the other arguments to see the answer
 * turn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "ann/config.h"

namespace quorvel::ann {
namespace {

// One change to a default configuration and its expected outcome. For a valid case the kind is not
// read, so the value given there is only a filler.
struct ConfigCase {
  const char* name;
  std::function<void(VexilConfig&)> change;
  VexilError::Kind kind;
  const char* message;  // nullptr: valid
};

TEST(VexilConfigTest, ValidationOrderAndMessages) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Cases with two bad fields fix which one is reported: m_local comes before beam_width,
  // whichever was assigned first. Others sit on either side of a limit, such as 8192 and 8193, or
  // 4294967296, one above the largest 32-bit value. Negative zero passes because it compares equal
  // to 0, while NaN makes every ordered comparison false, so a test for alpha < 0 alone would let
  // it through.
  const ConfigCase cases[] = {
      {"defaults", [](VexilConfig&) {}, VexilError::Kind::InvalidInput, nullptr},
      {"m_local 0", [](VexilConfig& c) { c.m_local = 0; }, VexilError::Kind::InvalidInput, "m_local must be greater than zero"},
      {"m_local and beam 0", [](VexilConfig& c) { c.m_local = 0; c.beam_width = 0; }, VexilError::Kind::InvalidInput,
       "m_local must be greater than zero"},
      {"beam 0", [](VexilConfig& c) { c.beam_width = 0; }, VexilError::Kind::InvalidInput, "beam_width must be greater than zero"},
      {"m_random 0", [](VexilConfig& c) { c.m_random = 0; }, VexilError::Kind::InvalidInput, nullptr},
      {"m_random 6", [](VexilConfig& c) { c.m_random = 6; }, VexilError::Kind::InvalidInput, nullptr},
      {"m_random 2", [](VexilConfig& c) { c.m_random = 2; }, VexilError::Kind::InvalidInput,
       "m_random must be 0 or an even value of at least 4"},
      {"m_random 5", [](VexilConfig& c) { c.m_random = 5; }, VexilError::Kind::InvalidInput,
       "m_random must be 0 or an even value of at least 4"},
      {"alpha -0", [](VexilConfig& c) { c.alpha = -0.0f; }, VexilError::Kind::InvalidInput, nullptr},
      {"alpha -1", [](VexilConfig& c) { c.alpha = -1.0f; }, VexilError::Kind::InvalidInput, "alpha must be finite and nonnegative"},
      {"alpha nan", [nan](VexilConfig& c) { c.alpha = nan; }, VexilError::Kind::InvalidInput, "alpha must be finite and nonnegative"},
      {"vamana 1", [](VexilConfig& c) { c.vamana_alpha = 1.0f; }, VexilError::Kind::InvalidInput, nullptr},
      {"vamana 0.99", [](VexilConfig& c) { c.vamana_alpha = 0.99f; }, VexilError::Kind::InvalidInput,
       "vamana_alpha must be finite and at least 1"},
      {"sigma inverted", [](VexilConfig& c) { c.sigma_low = 0.5f; c.sigma_high = 0.4f; }, VexilError::Kind::InvalidInput,
       "selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1"},
      {"sigma 1.5", [](VexilConfig& c) { c.sigma_high = 1.5f; }, VexilError::Kind::InvalidInput,
       "selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1"},
      {"beta inf", [](VexilConfig& c) { c.beta = INFINITY; }, VexilError::Kind::InvalidInput, "beta must be finite and nonnegative"},
      {"epsilon -1", [](VexilConfig& c) { c.epsilon = -1.0f; }, VexilError::Kind::InvalidInput,
       "epsilon must be finite and nonnegative"},
      {"expansion 0", [](VexilConfig& c) { c.graph_expansion = 0; }, VexilError::Kind::InvalidInput,
       "graph_expansion must be greater than zero"},
      {"ranking 8192", [](VexilConfig& c) { c.cross_cell_exact_ranking_limit = 8192; }, VexilError::Kind::InvalidInput, nullptr},
      {"ranking 8193", [](VexilConfig& c) { c.cross_cell_exact_ranking_limit = 8193; }, VexilError::Kind::InvalidInput,
       "cross_cell_exact_ranking_limit must be between 0 and 8192"},
      {"m_greedy 2^32", [](VexilConfig& c) { c.m_greedy = 4294967296ULL; }, VexilError::Kind::Overflow,
       "m_greedy=4294967296 exceeds the maximum representable graph parameter 4294967295"},
      {"beam 2^32 after m_local", [](VexilConfig& c) { c.beam_width = 4294967296ULL; c.m_local = 4294967297ULL; },
       VexilError::Kind::Overflow, "m_local=4294967297 exceeds the maximum representable graph parameter 4294967295"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh configuration for each case keeps one change from leaking into the next.
    VexilConfig c;
    tc.change(c);
    auto r = c.validate();
    if (tc.message == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      // A fatal check, since error() below needs a failed result; it also ends the whole test,
      // skipping the remaining cases.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), tc.kind);
      EXPECT_EQ(r.error().message(), tc.message);
    }
  }
}

TEST(VexilConfigTest, DefaultsAndSeed) {
  VexilConfig c = VexilConfig::with_metric(VexilMetric::Cosine);
  EXPECT_EQ(c.metric, VexilMetric::Cosine);
  EXPECT_EQ(c.seed, 0x564558494C414E4EULL);
  EXPECT_EQ(c.m_local, 48u);
  // The traversal test below leaves this limit at its default and probes it with 20000 and 20001.
  EXPECT_EQ(c.binary_scan_limit, 20000u);
  EXPECT_EQ(c.multi_cell_binary_scan_limit, 500000u);
}

TEST(VexilConfigTest, ErrorForms) {
  EXPECT_EQ(VexilError::invalid_format("x").text(), "invalid format: x");
  EXPECT_EQ(VexilError::invalid_input("bad").text(), "invalid input: bad");
  EXPECT_EQ(VexilError::overflow("big").text(), "overflow: big");
  // The debug form puts the message in quotes and escapes the quotes inside it, so a "q" is
  // printed as "a \"q\"".
  EXPECT_EQ(VexilError::overflow("a \"q\"").debug(), "Overflow(\"a \\\"q\\\"\")");
  EXPECT_EQ(VexilError::invalid_format("m").debug(), "InvalidFormat(\"m\")");
}

TEST(VexilConfigTest, GlobalTraversalPredicate) {
  VexilConfig c;
  // The thresholds have to differ here: the defaults are equal, which alone rules out global
  // traversal, as the last check shows.
  c.sigma_high = 0.5f;
  c.sigma_low = 0.1f;
  EXPECT_TRUE(uses_global_traversal(c, 20001, 2));
  EXPECT_FALSE(uses_global_traversal(c, 20001, 1));
  EXPECT_FALSE(uses_global_traversal(c, 20000, 2));  // n equal to binary_scan_limit
  VexilConfig ip = c;
  ip.metric = VexilMetric::InnerProduct;
  EXPECT_FALSE(uses_global_traversal(ip, 20001, 2));
  VexilConfig none = c;
  // Both are cleared together; the test says nothing about clearing just one.
  none.m_greedy = none.m_random = 0;
  EXPECT_FALSE(uses_global_traversal(none, 20001, 2));
  VexilConfig zero_limit = c;
  // A limit of 0 does not mean unlimited: the count must exceed it, and 3 > 0 does.
  zero_limit.binary_scan_limit = 0;
  EXPECT_TRUE(uses_global_traversal(zero_limit, 3, 2));
  EXPECT_FALSE(uses_global_traversal(VexilConfig{}, 1000000, 10));  // equal thresholds
}

}  // namespace
}  // namespace quorvel::ann
