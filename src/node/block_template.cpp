/*
 * Picks a template's transactions in repeated passes over the candidates. Coins created by taken
 * transactions go into extraCoins and inputs they spend go into spent, so each later candidate is
 * validated against the chain plus what is already taken. A candidate that fails waits for the
 * next pass; the loop ends when none remain or a pass takes nothing.
 */
#include "node/block_template.h"

#include "consensus/validation.h"

void TNAddOutputsAsCoins(const TNTransaction& tx, uint32_t height, TNUTXOView& coins) {
  const std::vector<TNTxOutput>& outputs = tx.outputs();
  for (uint32_t n = 0; n < outputs.size(); n++) {
    coins[TNOutPoint{tx.txid(), n}] =
        TNUTXOEntry::entryWithAmount(outputs[n].amount, outputs[n].pubKeyHash, height, false);
  }
}

TNTemplateSelection TNSelectTemplateTransactions(const TNChainState& chain,
                                                 std::vector<TNMempoolEntry> candidates,
                                                 uint32_t height) {
  TNTemplateSelection selection;
  TNUTXOView extraCoins;
  TNOutPointSet spent;
  // Starts true so that the first pass runs.
  bool progress = true;
  while (!candidates.empty() && progress) {
    progress = false;
    // Candidates that fail stay for the next pass, in their order: a child may fit once its
    // parent is in.
    std::vector<TNMempoolEntry> remaining;
    for (TNMempoolEntry& entry : candidates) {
      uint64_t fee = 0;
      uint64_t fees = 0;
      // The room is computed by subtraction; selection.size starts at 200 and grows only by
      // entries that fit, so it never passes the limit and this never wraps.
      if (entry.size > TNTemplateSizeLimit - selection.size ||
          !chain.revalidateTransaction(*entry.tx, extraCoins, spent, height, &fee) ||
          !TNAddMoney(selection.fees, fee, &fees)) {
        remaining.push_back(std::move(entry));
        continue;
      }
      // Recorded before the next candidate is checked, so a rival spending the same outpoint fails
      // in this pass.
      for (const TNTxInput& input : entry.tx->inputs()) spent.insert(input.outpoint);
      TNAddOutputsAsCoins(*entry.tx, height, extraCoins);
      selection.transactions.push_back(entry.tx);
      selection.size += entry.size;
      selection.fees = fees;
      progress = true;
    }
    // The candidates left over keep their order for the next pass.
    candidates = std::move(remaining);
  }
  return selection;
}
