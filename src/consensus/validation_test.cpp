/*
 * Tests the transaction rules against small hand-built worlds: each Scenario holds a spend and the
 * base, extra and spent sets it is judged against. One table breaks one rule per case, ordered as
 * the rules run. It checks the exact message, that the fee is left alone, and that revalidation
 * fails at the same rule unless only a signature was wrong. A second table checks accepted spends
 * and their fees.
 */
#include "consensus/validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "chain_builder.h"
#include "core/hash.h"

namespace {

// Keys are slow enough to make once for the whole file.
const TNTestKey& alice() {
  // Generated on first call and then reused by every test.
  static const TNTestKey key = TNTestKey::generate();
  return key;
}
const TNTestKey& bob() {
  static const TNTestKey key = TNTestKey::generate();
  return key;
}

// Every txid byte is `fill`, so fills 1 and 2 name distinct coins.
TNOutPoint outpoint(uint8_t fill, uint32_t index = 0) {
  TNOutPoint point;
  point.txid.fill(fill);
  point.index = index;
  return point;
}

TNTestCoin coin(uint8_t fill, uint64_t amount, const TNTestKey& owner = alice()) {
  return TNTestCoin{outpoint(fill), amount, owner};
}

// Height 1 and not a coinbase, so maturity never blocks these entries at the default next height
// 100.
TNUTXOEntry entryFor(const TNTestCoin& coin, uint32_t height = 1, bool coinbase = false) {
  return TNUTXOEntry::entryWithAmount(coin.amount, coin.owner.pkh, height, coinbase);
}

// Outputs always pay bob, so only the input side depends on who signs.
TNTxOutput pay(uint64_t amount) { return TNTxOutput::outputWithAmount(amount, bob().pkh); }

// One validation call: the candidate and the world it is judged against.
struct Scenario {
  TNTransactionRef transaction;
  TNUTXOView base;
  TNUTXOView extra;
  TNOutPointSet spent;
  uint32_t nextHeight = 100;
};

// A valid spend of one 100-bit output worth `amount`, present in the base set.
Scenario simpleSpend(uint64_t paid = 60, uint64_t amount = 100) {
  // Alice's coin at outpoint(1) pays bob `paid`; with the defaults the fee is 100 - 60 = 40.
  TNTestCoin input = coin(1, amount);
  Scenario s;
  s.transaction = TNMakeSpend({input}, {pay(paid)});
  s.base[input.outpoint] = entryFor(input);
  return s;
}

}  // namespace

TEST(Validation, RulesInOrderWithTheirMessages) {
  const std::string description = outpoint(1).description();
  struct Case {
    std::string name;
    std::function<Scenario()> build;
    std::string want;
  } cases[] = {
      {"coinbase",
       [] {
         Scenario s;
         s.transaction = TNTransaction::coinbaseWithHeight(5, 100, bob().pkh);
         return s;
       },
       "coinbase not allowed here"},
      {"too large",
       [] {
         Scenario s = simpleSpend();
         // 3600 one-bit outputs push the size past the limit. Fixing the signature at 71 bytes
         // keeps the byte count in the message the same on every run.
         s.transaction->outputs().assign(3600, pay(1));
         s.transaction->inputs()[0].signature.assign(71, 0x30);  // a fixed size for the message
         s.transaction->invalidateCache();
         return s;
       },
       "transaction too large (104582 bytes)"},
      {"no inputs",
       [] {
         Scenario s = simpleSpend();
         s.transaction->inputs().clear();
         return s;
       },
       "transaction has no inputs or no outputs"},
      {"no outputs",
       [] {
         Scenario s = simpleSpend();
         s.transaction->outputs().clear();
         return s;
       },
       "transaction has no inputs or no outputs"},
      {"zero output, checked before a missing input",
       [] {
         Scenario s = simpleSpend();
         s.transaction->outputs()[0].amount = 0;
         // The base is emptied too: output amounts are checked before any input is looked up.
         s.base.clear();
         return s;
       },
       "output amount out of range"},
      {"output above MAX_MONEY",
       [] {
         Scenario s = simpleSpend();
         s.transaction->outputs()[0].amount = TNMaxMoney + 1;
         return s;
       },
       "output amount out of range"},
      {"outputs one bit over MAX_MONEY",
       [] {
         Scenario s = simpleSpend();
         // Each output is in range on its own; only their sum, TNMaxMoney + 1, fails.
         s.transaction->outputs() = {pay(TNMaxMoney), pay(1)};
         return s;
       },
       "output sum overflows"},
      {"duplicate of a missing outpoint, reported before any lookup",
       [] {
         Scenario s = simpleSpend();
         s.transaction = TNMakeSpend({coin(1, 100), coin(1, 100)}, {pay(10)});
         s.base.clear();
         return s;
       },
       "duplicate input " + description},
      {"duplicate after a spent input",
       [] {
         Scenario s = simpleSpend();
         // The first input is spent, yet the duplicate is named: the repeat scan runs before the
         // per-input loop.
         s.transaction = TNMakeSpend({coin(2, 100), coin(1, 100), coin(1, 100)}, {pay(10)});
         s.spent.insert(outpoint(2));
         return s;
       },
       "duplicate input " + description},
      {"already spent",
       [] {
         Scenario s = simpleSpend();
         s.spent.insert(outpoint(1));
         return s;
       },
       "input " + description + " already spent"},
      {"in extraUTXOs and spentOutpoints",
       [] {
         Scenario s = simpleSpend();
         // The coin exists only in extra, but the spent set is consulted first.
         s.extra = s.base;
         s.base.clear();
         s.spent.insert(outpoint(1));
         return s;
       },
       "input " + description + " already spent"},
      {"missing",
       [] {
         Scenario s = simpleSpend();
         s.base.clear();
         return s;
       },
       "input " + description + " not found in UTXO set"},
      {"coinbase of height 5 at height 14",
       [] {
         Scenario s = simpleSpend();
         s.base[outpoint(1)] = entryFor(coin(1, 100), 5, true);
         // Maturity ends at 5 + 10 = 15, one above this next height.
         s.nextHeight = 14;
         return s;
       },
       "coinbase input " + description + " immature (spendable at height 15)"},
      {"compressed public key",
       [] {
         Scenario s = simpleSpend();
         // A 33-byte key fails on length before its hash is compared.
         s.transaction->inputs()[0].publicKey.resize(33);
         return s;
       },
       "input 0: bad public key length"},
      {"someone else's key",
       [] {
         Scenario s = simpleSpend();
         // The entry now belongs to bob while the input carries alice's key and signature.
         s.base[outpoint(1)] = entryFor(coin(1, 100, bob()));
         return s;
       },
       "input 0: public key does not match output"},
      {"signature over another spent amount",
       [] {
         Scenario s = simpleSpend();
         // The signature covers 100 bits, so an entry claiming 101 fails verification.
         // Revalidation skips verification and accepts, as 101 still covers the 60 paid.
         s.base[outpoint(1)] = entryFor(coin(1, 101));
         return s;
       },
       "input 0: invalid signature"},
      {"second input's signature damaged",
       [] {
         Scenario s;
         TNTestCoin first = coin(1, 50), second = coin(2, 50, bob());
         s.transaction = TNMakeSpend({first, second}, {pay(90)});
         // Flipping one bit of the second signature lets input 0 pass, so the message names input
         // 1.
         s.transaction->inputs()[1].signature.back() ^= 1;
         s.base = {{first.outpoint, entryFor(first)}, {second.outpoint, entryFor(second)}};
         return s;
       },
       "input 1: invalid signature"},
      {"empty signature",
       [] {
         Scenario s = simpleSpend();
         // An empty signature passes every earlier rule and fails only at verification.
         s.transaction->inputs()[0].signature.clear();
         return s;
       },
       "input 0: invalid signature"},
      {"input sum over MAX_MONEY",
       [] {
         Scenario s;
         // Both signatures verify; only adding 1 to TNMaxMoney in the input sum fails.
         TNTestCoin first = coin(1, TNMaxMoney), second = coin(2, 1);
         s.transaction = TNMakeSpend({first, second}, {pay(10)});
         s.base = {{first.outpoint, entryFor(first)}, {second.outpoint, entryFor(second)}};
         return s;
       },
       "input sum overflows"},
      {"overspend", [] { return simpleSpend(101, 100); }, "outputs (101) exceed inputs (100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = c.build();
    TNError error;
    // 77 is a marker: a failure must leave it unwritten.
    uint64_t fee = 77;
    EXPECT_FALSE(TNValidateTransaction(*s.transaction, s.base, s.extra, s.spent, s.nextHeight, &fee,
                                       &error));
    EXPECT_EQ(error.domain, "Tarnel.Chain");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.message, c.want);
    EXPECT_EQ(fee, 77u) << "fee written on failure";
    // Without an error record the same transaction still fails, at the same rule.
    EXPECT_FALSE(TNValidateTransaction(*s.transaction, s.base, s.extra, s.spent, s.nextHeight));
    // Checking a pooled transaction again takes its signatures as verified, and refuses it at
    // the same rule for everything else.
    TNError again;
    bool revalidated = TNRevalidateTransaction(*s.transaction, s.base, s.extra, s.spent,
                                               s.nextHeight, nullptr, &again);
    // The three signature cases keep existing coins that cover their outputs, so skipping
    // verification lets them through.
    if (c.want.ends_with("invalid signature")) {
      EXPECT_TRUE(revalidated) << again.message;
    } else {
      EXPECT_FALSE(revalidated);
      EXPECT_EQ(again.message, c.want);
    }
  }
}

TEST(Validation, AcceptsAndReportsTheFee) {
  struct Case {
    std::string name;
    std::function<Scenario()> build;
    uint64_t wantFee;
  } cases[] = {
      {"fee 40", [] { return simpleSpend(60, 100); }, 40},
      {"fee 0", [] { return simpleSpend(100, 100); }, 0},
      {"outputs exactly MAX_MONEY", [] { return simpleSpend(TNMaxMoney, TNMaxMoney); }, 0},
      {"coinbase of height 5 at height 15",
       [] {
         // Height 5 plus maturity 10 is exactly 15, the first height at which the coinbase spends.
         Scenario s = simpleSpend();
         s.base[outpoint(1)] = entryFor(coin(1, 100), 5, true);
         s.nextHeight = 15;
         return s;
       },
       40},
      {"input only in extraUTXOs",
       [] {
         Scenario s = simpleSpend();
         // Swapping leaves the base empty, so the entry is found only in extra.
         s.extra.swap(s.base);
         return s;
       },
       40},
      {"extraUTXOs looked up before the base set",
       [] {
         // The signature commits to 100 bits: only the extra entry makes it valid.
         Scenario s = simpleSpend();
         s.extra = s.base;
         // A fee of 40 also shows the amount came from extra; the base's 500 would give 440.
         s.base[outpoint(1)] = entryFor(coin(1, 500));
         return s;
       },
       40},
      {"two inputs from two owners",
       [] {
         Scenario s;
         // Inputs 70 + 30 = 100 against outputs 60 + 35 = 95 leave a fee of 5.
         TNTestCoin first = coin(1, 70), second = coin(2, 30, bob());
         s.transaction = TNMakeSpend({first, second}, {pay(60), pay(35)});
         s.base = {{first.outpoint, entryFor(first)}, {second.outpoint, entryFor(second)}};
         return s;
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = c.build();
    TNError error;
    // Starts at 77 so a missing write would show as a wrong fee.
    uint64_t fee = 77;
    EXPECT_TRUE(
        TNValidateTransaction(*s.transaction, s.base, s.extra, s.spent, s.nextHeight, &fee, &error))
        << error.message;
    EXPECT_EQ(fee, c.wantFee);
  }
}
