#include "consensus/signature_checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "chain_builder.h"
#include "consensus/chain_state.h"
#include "core/hash.h"

namespace {

const std::vector<TNTestKey>& keys() {
  static const std::vector<TNTestKey> made = [] {
    std::vector<TNTestKey> generated;
    for (int i = 0; i < 4; i++) generated.push_back(TNTestKey::generate());
    return generated;
  }();
  return made;
}
const TNTestKey& alice() { return keys()[0]; }
const TNTestKey& bob() { return keys()[1]; }
const TNTestKey& carol() { return keys()[2]; }
const TNTestKey& dave() { return keys()[3]; }

constexpr uint32_t kHeight = 1000;

TNTxOutput payDave(uint64_t amount) { return TNTxOutput::outputWithAmount(amount, dave().pkh); }

// Output `fill`:`index` owned by `owner`, as a test view holds it.
TNTestCoin coinOf(uint8_t fill, uint32_t index, const TNTestKey& owner, uint64_t amount = 100000) {
  TNOutPoint point;
  point.txid.fill(fill);
  point.index = index;
  return TNTestCoin{point, amount, owner};
}

TNBlockIndexEntryRef entryFor(const TNBlockRef& block) {
  return std::make_shared<const TNBlockIndexEntry>(TNHash256{}, block, kHeight, TNUInt256{},
                                                   nullptr);
}

// A block (no proof of work: connection does not look at the header) whose coinbase pays the
// subsidy to dave, followed by `transactions`.
TNBlockRef blockOf(std::vector<TNTransactionRef> transactions) {
  auto block = std::make_shared<TNBlock>(TNBlockHeader{});
  block->transactions().push_back(
      TNTransaction::coinbaseWithHeight(kHeight, TNBlockSubsidy(kHeight), dave().pkh));
  for (auto& transaction : transactions) block->transactions().push_back(transaction);
  return block;
}

// What may go wrong with one input of the test block.
enum class Fault { badSignature, otherOwnersKey, missing, immatureCoinbase };
struct FaultAt {
  size_t transaction;  // 1-based position in the block, as connection counts them
  size_t input;
  Fault fault;
};

const TNTestCoin kMissing = coinOf(0xEE, 3, alice());
const TNTestCoin kImmature = coinOf(0xCB, 0, carol());

// The world the test block is judged against: the coins it spends, one of them a young coinbase
// output (created at kHeight - 1, spendable at kHeight + 9).
TNUTXOView testView() {
  TNUTXOView view;
  for (uint8_t fill = 1; fill <= 3; fill++) {
    for (uint32_t index = 0; index < 3; index++) {
      const TNTestCoin coin = coinOf(fill, index, keys()[index]);
      view[coin.outpoint] = TNUTXOEntry::entryWithAmount(coin.amount, coin.owner.pkh, 5, false);
    }
  }
  view[kImmature.outpoint] =
      TNUTXOEntry::entryWithAmount(kImmature.amount, kImmature.owner.pkh, kHeight - 1, true);
  return view;
}

// Four transactions with 2, 3, 2 and 1 inputs over three keys; the fourth spends an output of
// the first, made in the same block. `faults` spoil chosen inputs.
TNBlockRef testBlock(const std::vector<FaultAt>& faults) {
  const std::vector<std::vector<TNTestCoin>> spends = {
      {coinOf(1, 0, alice()), coinOf(1, 1, bob())},
      {coinOf(2, 0, alice()), coinOf(2, 1, bob()), coinOf(2, 2, carol())},
      {coinOf(3, 2, carol()), coinOf(3, 0, alice())},
  };
  std::vector<TNTransactionRef> transactions;
  for (size_t t = 1; t <= 4; t++) {
    std::vector<TNTestCoin> coins =
        t <= 3 ? spends[t - 1] : std::vector<TNTestCoin>{TNCoinOf(*transactions[0], 0, carol())};
    for (const FaultAt& f : faults) {
      if (f.transaction != t) continue;
      if (f.fault == Fault::missing) coins[f.input] = kMissing;
      if (f.fault == Fault::immatureCoinbase) coins[f.input] = kImmature;
    }
    std::vector<TNTxOutput> outputs = {payDave(1000)};
    if (t == 1) outputs = {TNTxOutput::outputWithAmount(5000, carol().pkh)};
    TNTransactionRef transaction = TNMakeSpend(coins, outputs);
    for (const FaultAt& f : faults) {
      if (f.transaction != t) continue;
      TNTxInput& input = transaction->inputs()[f.input];
      // The flipped byte sits inside the DER integer r, so the signature still parses.
      if (f.fault == Fault::badSignature) input.signature[8] ^= 0x01;
      if (f.fault == Fault::otherOwnersKey) input.publicKey = dave().publicKey;
    }
    transaction->invalidateCache();
    transactions.push_back(transaction);
  }
  return blockOf(transactions);
}

struct Outcome {
  bool ok = false;
  std::string message;
  bool operator==(const Outcome&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << (outcome.ok ? "connects" : "refused: " + outcome.message);
  }
};

// One connection of `block` to a copy of `view`; a refusal must leave the copy untouched.
Outcome connectWith(const TNUTXOView& view,
                    const std::function<bool(TNUTXOView&, TNTxIndex&, TNError*)>& connect) {
  TNUTXOView copy = view;
  TNTxIndex index;
  TNError error;
  Outcome outcome{connect(copy, index, &error), ""};
  if (!outcome.ok) {
    outcome.message = error.message;
    EXPECT_EQ(copy, view);
    EXPECT_EQ(index.size(), 0u);
  }
  return outcome;
}

// Connection on the calling thread alone: nothing queued, every input checked on the spot.
Outcome connectSerially(const TNUTXOView& view, const TNBlockRef& block) {
  return connectWith(view, [&](TNUTXOView& v, TNTxIndex& x, TNError* error) {
    TNSignatureChecks nothingQueued;
    return TNChainState::connectTransactionsToView(v, &x, *block, entryFor(block), true,
                                                   nothingQueued, error);
  });
}

// The ordinary connection: the block's checks shared out among the threads as it goes.
Outcome connectInParallel(const TNUTXOView& view, const TNBlockRef& block) {
  return connectWith(view, [&](TNUTXOView& v, TNTxIndex& x, TNError* error) {
    return TNChainState::connectTransactionsToView(v, &x, *block, entryFor(block), true, error);
  });
}

// Every check of the block finished before connection starts, so every verdict comes from a check
// run ahead, bad ones included.
Outcome connectAfterAllChecks(const TNUTXOView& guessView, const TNUTXOView& view,
                              const TNBlockRef& block) {
  return connectWith(view, [&](TNUTXOView& v, TNTxIndex& x, TNError* error) {
    TNSignatureChecks checks;
    checks.queueBlock(*block, guessView);
    checks.finishQueued();
    return TNChainState::connectTransactionsToView(v, &x, *block, entryFor(block), true, checks,
                                                   error);
  });
}

std::string invalidSignature(size_t input) {
  return "input " + std::to_string(input) + ": invalid signature";
}

}  // namespace

TEST(SignatureChecks, FirstFailureIsTheSerialOneWhereverTheBadInputsSit) {
  const std::string missing = "input " + kMissing.outpoint.description() + " not found in UTXO set";
  const std::string immature = "coinbase input " + kImmature.outpoint.description() +
                               " immature (spendable at height " + std::to_string(kHeight + 9) +
                               ")";
  struct Case {
    std::string name;
    std::vector<FaultAt> faults;
    std::string want;  // empty: connects
  } cases[] = {
      {"nothing wrong", {}, ""},
      {"last input of the third transaction", {{3, 1, Fault::badSignature}}, invalidSignature(1)},
      {"the transaction spending an output of the same block",
       {{4, 0, Fault::badSignature}},
       invalidSignature(0)},
      {"three transactions spoilt: the second's is reported",
       {{4, 0, Fault::badSignature}, {3, 1, Fault::badSignature}, {2, 2, Fault::badSignature}},
       invalidSignature(2)},
      {"an earlier transaction's first input beats a later one's second",
       {{3, 1, Fault::badSignature}, {2, 0, Fault::badSignature}},
       invalidSignature(0)},
      {"every input spoilt: the very first is reported",
       {{1, 0, Fault::badSignature},
        {1, 1, Fault::badSignature},
        {2, 0, Fault::badSignature},
        {2, 1, Fault::badSignature},
        {2, 2, Fault::badSignature},
        {3, 0, Fault::badSignature},
        {3, 1, Fault::badSignature},
        {4, 0, Fault::badSignature}},
       invalidSignature(0)},
      {"a missing input before a bad signature in the same transaction",
       {{2, 1, Fault::badSignature}, {2, 0, Fault::missing}, {3, 0, Fault::badSignature}},
       missing},
      {"a bad signature before a missing input in the same transaction",
       {{2, 0, Fault::badSignature}, {2, 1, Fault::missing}},
       invalidSignature(0)},
      {"a bad signature before another owner's key",
       {{1, 0, Fault::badSignature}, {1, 1, Fault::otherOwnersKey}},
       invalidSignature(0)},
      {"another owner's key before a bad signature",
       {{1, 1, Fault::badSignature}, {1, 0, Fault::otherOwnersKey}},
       "input 0: public key does not match output"},
      {"an immature coinbase input before bad signatures",
       {{2, 1, Fault::immatureCoinbase}, {2, 2, Fault::badSignature}, {3, 0, Fault::badSignature}},
       immature},
      {"a bad signature in an earlier transaction than a missing input",
       {{1, 1, Fault::badSignature}, {3, 0, Fault::missing}},
       invalidSignature(1)},
  };
  const TNUTXOView view = testView();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNBlockRef block = testBlock(c.faults);
    const Outcome want{c.want.empty(), c.want};
    EXPECT_EQ(connectSerially(view, block), want);
    EXPECT_EQ(connectAfterAllChecks(view, view, block), want);
    // Whichever thread happens to finish which check first, the answer is the same every time.
    for (int run = 0; run < 10; run++) EXPECT_EQ(connectInParallel(view, block), want);
  }
}

TEST(SignatureChecks, AVerdictForAnotherSpentOutputIsNeverUsed) {
  // The transaction spends alice's coin worth 100000 bits; its signature commits to `signedFor`
  // (amount and pkh). The check run ahead was made against `guessed`, the connection sees `real`.
  struct Spent {
    uint64_t amount;
    TNBytes pkh;
  };
  const TNTestCoin coin = coinOf(7, 0, alice());
  const Spent real{coin.amount, alice().pkh};
  const Spent more{coin.amount + 1, alice().pkh};
  const Spent bobs{coin.amount, bob().pkh};
  struct Case {
    std::string name;
    Spent signedFor, guessed;
    bool valid;
  } cases[] = {
      {"right signature, guess with another amount", real, more, true},
      {"right signature, guess with another pkh", real, bobs, true},
      {"signed for another amount that the guess shares", more, more, false},
      {"signed for another pkh that the guess shares", bobs, bobs, false},
      {"right signature, right guess", real, real, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNTestKey signer = alice();
    signer.pkh = c.signedFor.pkh;
    TNTestCoin signedCoin{coin.outpoint, c.signedFor.amount, signer};
    TNBlockRef block = blockOf({TNMakeSpend({signedCoin}, {payDave(1000)})});
    TNUTXOView view, guessView;
    view[coin.outpoint] = TNUTXOEntry::entryWithAmount(real.amount, real.pkh, 5, false);
    guessView[coin.outpoint] =
        TNUTXOEntry::entryWithAmount(c.guessed.amount, c.guessed.pkh, 5, false);
    const Outcome want{c.valid, c.valid ? "" : invalidSignature(0)};
    EXPECT_EQ(connectAfterAllChecks(guessView, view, block), want);
    EXPECT_EQ(connectSerially(view, block), want);
  }
}

TEST(SignatureChecks, RetiredAndUnreachedChecksAreDroppedSafely) {
  // A run abandoned halfway (a failed block, then the run going out of scope) leaves checks in
  // the pool that must neither crash nor report anywhere.
  const TNUTXOView view = testView();
  for (int run = 0; run < 20; run++) {
    TNSignatureChecks checks;
    TNBlockRef bad = testBlock({{1, 0, Fault::badSignature}});
    TNBlockRef good = testBlock({});
    checks.queueBlock(*bad, view);
    checks.queueBlock(*good, view);
    TNUTXOView copy = view;
    TNError error;
    EXPECT_FALSE(TNChainState::connectTransactionsToView(copy, nullptr, *bad, entryFor(bad), true,
                                                         checks, &error));
    EXPECT_EQ(error.message, invalidSignature(0));
    checks.retireOldestBlock();
    EXPECT_TRUE(TNChainState::connectTransactionsToView(copy, nullptr, *good, entryFor(good), true,
                                                        checks, &error))
        << error.message;
  }
}

namespace {

// A chain state's observable parts, for "the same chain" comparisons.
void expectSameChain(const TNChainState& a, const TNChainState& b) {
  EXPECT_EQ(a.tip()->blockHash, b.tip()->blockHash);
  EXPECT_EQ(a.utxo(), b.utxo());
  EXPECT_EQ(a.allBlocksInAcceptOrder(), b.allBlocksInAcceptOrder());
  EXPECT_EQ(a.index().size(), b.index().size());
  EXPECT_TRUE(a.txIndex() == b.txIndex());
}

TNTransactionRef withBadSignature(TNTransactionRef transaction, size_t input) {
  transaction->inputs()[input].signature[8] ^= 0x01;
  transaction->invalidateCache();
  return transaction;
}

// Blocks offered to a chain at height 30 (from TNChainBuilder::atHeight): extensions that spend
// coinbases and each other's outputs, refused blocks with bad signatures in several places, a side
// branch that wins by a reorganisation, a known block and an orphan.
struct Offering {
  std::vector<TNBlockRef> blocks;
  std::vector<TNAcceptResult> codes;
};

Offering mixedOffering(TNChainBuilder& producer) {
  Offering o;
  TNChainState& chain = producer.chain();
  auto offer = [&](const TNBlockRef& block, TNAcceptResult code) {
    o.blocks.push_back(block);
    o.codes.push_back(code);
    TNError error;
    TNAcceptResult got = chain.acceptBlock(block, &error);
    EXPECT_EQ(got, code) << error.message;
    return chain.indexForHash(block->blockHash());
  };
  const TNTestKey& miner = producer.miner();
  TNBlockIndexEntryRef fork = chain.tip();
  auto coin = [&](uint32_t height) { return producer.coinbaseCoin(height); };
  auto split = [&](const TNTestCoin& c) {
    return TNMakeSpend({c}, {TNTxOutput::outputWithAmount(c.amount / 2, alice().pkh),
                             TNTxOutput::outputWithAmount(c.amount / 2 - 100, bob().pkh)});
  };

  TNTransactionRef a1 = split(coin(1)), a2 = split(coin(2));
  TNBlockIndexEntryRef b1 = offer(producer.mineOn(fork, {a1, a2}), TNAcceptResult::newTip);
  // Spends b1's outputs: checks for it are queued while b1 is still waiting to connect.
  TNTransactionRef c1 = TNMakeSpend({TNCoinOf(*a1, 0, alice()), TNCoinOf(*a2, 1, bob())},
                                    {TNTxOutput::outputWithAmount(1000, carol().pkh)});
  TNTransactionRef c2 = split(coin(3));
  offer(producer.mineOn(b1, {withBadSignature(split(coin(4)), 0), c1}), TNAcceptResult::rejected);
  offer(producer.mineOn(
            b1,
            {c2, withBadSignature(TNMakeSpend({TNCoinOf(*a1, 0, alice()), TNCoinOf(*a2, 1, bob())},
                                              {payDave(10)}),
                                  1)}),
        TNAcceptResult::rejected);
  TNBlockRef b2 = producer.mineOn(b1, {c1, c2});
  offer(b2, TNAcceptResult::newTip);
  // A side branch from the fork, equal in work, then heavier.
  TNBlockIndexEntryRef s1 =
      offer(producer.mineOn(fork, {split(coin(1))}), TNAcceptResult::sideChain);
  TNBlockIndexEntryRef s2 = offer(producer.mineOn(s1, {split(coin(2))}), TNAcceptResult::sideChain);
  TNBlockIndexEntryRef s3 = offer(producer.mineOn(s2, {split(coin(5))}), TNAcceptResult::newTip);
  offer(b2, TNAcceptResult::known);
  TNBlockRef orphan = TNMineBlock(*s3, miner.pkh, 1);
  orphan->mutableHeader().prevHash.fill(0x42);
  TNSolveBlock(*orphan);
  offer(orphan, TNAcceptResult::rejected);
  offer(producer.mineOn(s3, {split(coin(6)), withBadSignature(split(coin(7)), 0)}),
        TNAcceptResult::rejected);
  offer(producer.mineOn(s3, {split(coin(6)), split(coin(7))}), TNAcceptResult::newTip);
  return o;
}

}  // namespace

TEST(SignatureChecks, AcceptingARunMatchesAcceptingOneByOne) {
  TNChainBuilder producer = TNChainBuilder::atHeight(30);
  const TNChainBuilder start = producer;
  Offering offering = mixedOffering(producer);

  TNChainState oneByOne = start.chain();
  std::vector<std::string> messages;
  for (size_t i = 0; i < offering.blocks.size(); i++) {
    TNError error;
    EXPECT_EQ(oneByOne.acceptBlock(offering.blocks[i], &error), offering.codes[i]) << i;
    messages.push_back(error.message);
  }
  expectSameChain(oneByOne, producer.chain());
  // The same run several times: the same codes, reasons and chain every time.
  for (int run = 0; run < 3; run++) {
    TNChainState inOneRun = start.chain();
    std::vector<TNError> errors;
    EXPECT_EQ(inOneRun.acceptBlocks(offering.blocks, &errors), offering.codes);
    ASSERT_EQ(errors.size(), messages.size());
    for (size_t i = 0; i < errors.size(); i++) EXPECT_EQ(errors[i].message, messages[i]) << i;
    expectSameChain(inOneRun, oneByOne);
  }
}

TEST(SignatureChecks, ReorganisationReportsTheEarliestBadSignatureOfTheBranch) {
  TNChainBuilder builder = TNChainBuilder::atHeight(30);
  TNChainState& chain = builder.chain();
  TNBlockIndexEntryRef fork = chain.tip();
  ASSERT_TRUE(builder.mineBlocks(2));
  auto spend = [&](uint32_t height) {
    TNTestCoin c = builder.coinbaseCoin(height);
    return TNMakeSpend({c}, {payDave(c.amount - 10)});
  };
  auto pair = [&](uint32_t first, uint32_t second) {
    return TNMakeSpend({builder.coinbaseCoin(first), builder.coinbaseCoin(second)},
                       {payDave(1000)});
  };
  // Bad signatures in the first and the second block of the branch; the branch is replayed only
  // when its third block makes it heavier, with the checks of all three queued together.
  TNBlockRef s1 = builder.mineOn(fork, {spend(1), withBadSignature(pair(2, 3), 1)});
  ASSERT_EQ(chain.acceptBlock(s1), TNAcceptResult::sideChain);
  TNBlockRef s2 = builder.mineOn(chain.indexForHash(s1->blockHash()),
                                 {withBadSignature(pair(4, 5), 0), spend(6)});
  ASSERT_EQ(chain.acceptBlock(s2), TNAcceptResult::sideChain);
  TNBlockRef s3 = builder.mineOn(chain.indexForHash(s2->blockHash()), {spend(7), spend(8)});
  const TNChainState before = chain;
  for (int run = 0; run < 5; run++) {
    TNError error;
    EXPECT_EQ(chain.acceptBlock(s3, &error), TNAcceptResult::rejected);
    EXPECT_EQ(error.message, invalidSignature(1));
    expectSameChain(chain, before);
  }
}

TEST(SignatureChecks, IndependentRunsOnSeveralThreadsShareThePool) {
  TNChainBuilder producer = TNChainBuilder::atHeight(30);
  const TNChainBuilder start = producer;
  Offering offering = mixedOffering(producer);
  TNChainState reference = start.chain();
  const std::vector<TNAcceptResult> codes = reference.acceptBlocks(offering.blocks);

  // Each thread gets its own parsed copy of every block: a transaction's memoised txid is filled
  // by the thread connecting it, so chains on different threads must not share transactions.
  constexpr int kThreads = 3;
  std::vector<std::vector<TNBlockRef>> copies(kThreads);
  for (auto& copy : copies) {
    for (const TNBlockRef& block : offering.blocks) {
      copy.push_back(TNBlock::blockFromData(block->serialize()));
    }
  }
  std::vector<TNChainState> chains(kThreads, start.chain());
  std::vector<std::vector<TNAcceptResult>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] { results[i] = chains[i].acceptBlocks(copies[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(results[i], codes);
    EXPECT_EQ(chains[i].tip()->blockHash, reference.tip()->blockHash);
    EXPECT_EQ(chains[i].utxo(), reference.utxo());
  }
}

// Signatures verified when their transactions entered the pool are remembered; the block that
// mines them takes those verdicts (each once) instead of verifying again. A remembered signature
// vouches for exactly itself: the same input with one byte of its signature changed is verified,
// and refused, whichever way the block is connected.
TEST(SignatureChecks, VerdictsRememberedFromThePoolAreTakenOnceAndOnlyForTheSameSignature) {
  TNVerifiedSignatures& remembered = TNVerifiedSignatures::shared();
  const TNUTXOView view = testView();
  auto rememberBlock = [&](const TNBlockRef& block) {
    remembered.clear();
    TNUTXOView created;
    for (size_t t = 1; t < block->transactions().size(); t++) {
      const TNTransaction& tx = *block->transactions()[t];
      for (size_t i = 0; i < tx.inputs().size(); i++) {
        auto found = created.find(tx.inputs()[i].outpoint);
        const TNUTXOEntry& entry =
            found != created.end() ? found->second : view.at(tx.inputs()[i].outpoint);
        ASSERT_TRUE(TNCheckInputSignature(tx, i, entry, TNSignatureMemory::remember));
      }
      for (uint32_t n = 0; n < tx.outputs().size(); n++) {
        created[TNOutPoint{tx.txid(), n}] = TNUTXOEntry::entryWithAmount(
            tx.outputs()[n].amount, tx.outputs()[n].pubKeyHash, kHeight, false);
      }
    }
    ASSERT_EQ(remembered.size(), 8u);
  };

  const TNBlockRef good = testBlock({});
  for (auto connect : {connectSerially, connectInParallel}) {
    rememberBlock(good);
    EXPECT_EQ(connect(view, good), (Outcome{true, ""}));
    EXPECT_EQ(remembered.size(), 0u) << "every remembered verdict is taken, once";
  }

  // The pool saw the good signatures; the block carries a spoiled one in the same input.
  const TNBlockRef spoiled = testBlock({{2, 1, Fault::badSignature}});
  for (auto connect : {connectSerially, connectInParallel}) {
    rememberBlock(good);
    EXPECT_EQ(connect(view, spoiled), (Outcome{false, invalidSignature(1)}));
  }
  remembered.clear();
}

TEST(VerifiedSignatures, AnEntryIsExactlyOneTriple) {
  TNVerifiedSignatures memory;
  const TNBytes key(65, 4), signature(70, 0x30);
  TNHash256 digest{};
  digest[0] = 1;
  memory.remember(key, signature, digest);
  TNHash256 otherDigest = digest;
  otherDigest[31] = 9;
  TNBytes otherSignature = signature;
  otherSignature.back() ^= 1;
  // The same bytes split differently between key and signature are another triple.
  TNBytes longerKey = key;
  longerKey.push_back(signature.front());
  const TNBytes shorterSignature(signature.begin() + 1, signature.end());
  EXPECT_FALSE(memory.take(key, signature, otherDigest));
  EXPECT_FALSE(memory.take(key, otherSignature, digest));
  EXPECT_FALSE(memory.take(longerKey, shorterSignature, digest));
  EXPECT_TRUE(memory.contains(key, signature, digest));
  EXPECT_TRUE(memory.take(key, signature, digest));
  EXPECT_FALSE(memory.take(key, signature, digest)) << "taken once";

  // Full, it starts over rather than grow.
  for (size_t i = 0; i <= TNVerifiedSignatures::kMaxEntries; i++) {
    std::memcpy(digest.data(), &i, sizeof i);
    memory.remember(key, signature, digest);
  }
  EXPECT_LE(memory.size(), TNVerifiedSignatures::kMaxEntries);
}
