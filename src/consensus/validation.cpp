#include "consensus/validation.h"

#include <algorithm>
#include <string>

#include "consensus/rules.h"
#include "consensus/signature_checks.h"
#include "core/ecdsa.h"
#include "core/hash.h"

namespace {

// Builds the message only when somebody asked for it: direct callers such as the miner validate
// many transactions without wanting reasons.
template <typename MakeMessage>
bool fail(TNError* error, MakeMessage makeMessage) {
  if (error) *error = TNError{TNChainErrorDomain, 1, makeMessage()};
  return false;
}

bool fail(TNError* error, const char* message) {
  return fail(error, [&] { return std::string(message); });
}

const TNUTXOEntry* findEntry(const TNUTXOView& view, const TNOutPoint& outpoint) {
  auto found = view.find(outpoint);
  return found == view.end() ? nullptr : &found->second;
}

// The first input whose outpoint an earlier input already names. Most transactions have a few
// inputs, where comparing pairs costs less than building a set.
const TNOutPoint* firstRepeatedOutpoint(const std::vector<TNTxInput>& inputs) {
  constexpr size_t kPairwiseLimit = 16;
  if (inputs.size() <= kPairwiseLimit) {
    for (size_t i = 1; i < inputs.size(); i++) {
      for (size_t j = 0; j < i; j++) {
        if (inputs[j].outpoint == inputs[i].outpoint) return &inputs[i].outpoint;
      }
    }
    return nullptr;
  }
  TNOutPointSet seen;
  seen.reserve(inputs.size());
  for (const TNTxInput& input : inputs) {
    if (!seen.insert(input.outpoint).second) return &input.outpoint;
  }
  return nullptr;
}

// TNHash160(publicKey) == pkh, without building the 20-byte string.
bool keyHashMatches(const TNBytes& publicKey, const TNBytes& pkh) {
  TNHash256 digest = TNSHA256(publicKey);
  return pkh.size() == 20 && std::equal(pkh.begin(), pkh.end(), digest.begin());
}

// How signatures are judged: verified here, on the calling thread; taken from checks run ahead;
// or taken as verified already.
enum class Signatures { verifyHere, fromChecks, alreadyVerified };

bool validate(const TNTransaction& transaction, const TNUTXOView& baseSet,
              const TNUTXOView& extraUTXOs, const TNOutPointSet& spentOutpoints,
              uint32_t nextHeight, Signatures signatures, TNSignatureChecks* checks,
              TNSignatureMemory memory, uint64_t* outFee, TNError* error) {
  if (transaction.isCoinbase()) return fail(error, "coinbase not allowed here");
  uint64_t size = transaction.serializedSize();
  if (size > TNMaxTransactionSize) {
    return fail(error,
                [&] { return "transaction too large (" + std::to_string(size) + " bytes)"; });
  }
  const std::vector<TNTxInput>& inputs = transaction.inputs();
  const std::vector<TNTxOutput>& outputs = transaction.outputs();
  if (inputs.empty() || outputs.empty()) {
    return fail(error, "transaction has no inputs or no outputs");
  }

  uint64_t outputSum = 0;
  for (const TNTxOutput& output : outputs) {
    if (output.amount == 0 || output.amount > TNMaxMoney) {
      return fail(error, "output amount out of range");
    }
    if (!TNAddMoney(outputSum, output.amount, &outputSum)) {
      return fail(error, "output sum overflows");
    }
  }

  // A repeated outpoint is reported before any input is looked up, so a transaction naming one
  // outpoint twice gets that reason even when the outpoint does not exist.
  if (const TNOutPoint* repeated = firstRepeatedOutpoint(inputs)) {
    return fail(error, [&] { return "duplicate input " + repeated->description(); });
  }

  uint64_t inputSum = 0;
  for (size_t i = 0; i < inputs.size(); i++) {
    const TNOutPoint& outpoint = inputs[i].outpoint;
    if (spentOutpoints.count(outpoint)) {
      return fail(error, [&] { return "input " + outpoint.description() + " already spent"; });
    }
    const TNUTXOEntry* entry = findEntry(extraUTXOs, outpoint);
    if (!entry) entry = findEntry(baseSet, outpoint);
    if (!entry) {
      return fail(error,
                  [&] { return "input " + outpoint.description() + " not found in UTXO set"; });
    }
    if (!TNIsSpendableAtHeight(*entry, nextHeight)) {
      return fail(error, [&] {
        return "coinbase input " + outpoint.description() + " immature (spendable at height " +
               std::to_string(TNCoinbaseSpendableHeight(entry->height)) + ")";
      });
    }
    const TNBytes& publicKey = inputs[i].publicKey;
    if (publicKey.size() != TNPublicKeyLength) {
      return fail(error, [&] { return "input " + std::to_string(i) + ": bad public key length"; });
    }
    if (!keyHashMatches(publicKey, entry->pubKeyHash)) {
      return fail(error, [&] {
        return "input " + std::to_string(i) + ": public key does not match output";
      });
    }
    // Asked only now, after every earlier rule passed: a verdict run ahead for a later input
    // never decides the outcome before an earlier failure does.
    bool signatureValid =
        signatures == Signatures::alreadyVerified ||
        (signatures == Signatures::fromChecks
             ? checks->verifyInput(transaction, i, *entry)
             : TNCheckInputSignature(transaction, i, *entry, memory));
    if (!signatureValid) {
      return fail(error, [&] { return "input " + std::to_string(i) + ": invalid signature"; });
    }
    if (!TNAddMoney(inputSum, entry->amount, &inputSum)) {
      return fail(error, "input sum overflows");
    }
  }

  if (inputSum < outputSum) {
    return fail(error, [&] {
      return "outputs (" + std::to_string(outputSum) + ") exceed inputs (" +
             std::to_string(inputSum) + ")";
    });
  }
  if (outFee) *outFee = inputSum - outputSum;
  return true;
}

}  // namespace

bool TNValidateTransaction(const TNTransaction& transaction, const TNUTXOView& baseSet,
                           const TNUTXOView& extraUTXOs, const TNOutPointSet& spentOutpoints,
                           uint32_t nextHeight, uint64_t* outFee, TNError* error,
                           TNSignatureMemory memory) {
  return validate(transaction, baseSet, extraUTXOs, spentOutpoints, nextHeight,
                  Signatures::verifyHere, nullptr, memory, outFee, error);
}

bool TNRevalidateTransaction(const TNTransaction& transaction, const TNUTXOView& baseSet,
                             const TNUTXOView& extraUTXOs, const TNOutPointSet& spentOutpoints,
                             uint32_t nextHeight, uint64_t* outFee, TNError* error) {
  return validate(transaction, baseSet, extraUTXOs, spentOutpoints, nextHeight,
                  Signatures::alreadyVerified, nullptr, TNSignatureMemory::none, outFee, error);
}

bool TNValidateTransaction(const TNTransaction& transaction, const TNUTXOView& baseSet,
                           const TNUTXOView& extraUTXOs, const TNOutPointSet& spentOutpoints,
                           uint32_t nextHeight, TNSignatureChecks& checks, uint64_t* outFee,
                           TNError* error) {
  return validate(transaction, baseSet, extraUTXOs, spentOutpoints, nextHeight,
                  Signatures::fromChecks, &checks, TNSignatureMemory::none, outFee, error);
}
