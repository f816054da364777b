#pragma once

// The peers a whole suite of daemon tests shares, started once before its
// first test and stopped, each by its process id, after its last:
//
//   static void SetUpTestSuite() {
//     peers_ = std::make_unique<SuitePeers>(SuitePeerOptions{.slapd = SlapdOptions{}});
//   }
//   static void TearDownTestSuite() { peers_.reset(); }
//   void SetUp() override { ASSERT_TRUE(peers_) << "a peer of the suite did not start"; }
//
// A peer that cannot start throws out of the constructor, which stops the
// ones already started; the suite's tests then find no peers and say so.
// Header-only.

#include <memory>
#include <optional>

#include "support/freeradius_fixture.hpp"
#include "support/slapd_server.hpp"
#include "support/test_pki.hpp"
#include "support/zolmar_sim.hpp"

namespace zolmar::testing {

// Which peers a suite needs, and how each is set up; one left unset is not
// started.
struct SuitePeerOptions {
  std::optional<SlapdOptions> slapd = {};
  std::optional<FreeRadiusOptions> upstream = {};
  std::optional<ZolmarSimOptions> sim = {};
  bool pki = false;
};

struct SuitePeers {
  explicit SuitePeers(const SuitePeerOptions& options) {
    if (options.slapd)
      slapd = std::make_unique<SlapdServer>(*options.slapd);
    if (options.upstream)
      upstream = std::make_unique<FreeRadiusServer>(*options.upstream);
    if (options.sim)
      sim = std::make_unique<ZolmarSim>(*options.sim);
    if (options.pki)
      pki = std::make_unique<TestPki>();
  }

  // In the order of their start, so that they stop the other way round: the
  // directory last.
  std::unique_ptr<SlapdServer> slapd;
  std::unique_ptr<FreeRadiusServer> upstream;
  std::unique_ptr<ZolmarSim> sim;
  std::unique_ptr<TestPki> pki;
};

}  // namespace zolmar::testing
