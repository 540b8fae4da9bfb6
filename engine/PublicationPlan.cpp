/*
 * Builds a plan's two addresses, one with the key and one with it masked, from the same trimmed
 * base.
 */
#include "engine/PublicationPlan.h"

namespace orbelle {
namespace {

std::string withoutTrailingSlashes(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace

bool PublicationPlan::isSrt() const { return isSrtAddress(address); }

std::string PublicationPlan::connectAddress() const {
  const std::string base = withoutTrailingSlashes(address);
  return isSrt() || streamKey.empty() ? base : base + "/" + streamKey;
}

std::string PublicationPlan::shownAddress() const {
  const std::string base = withoutTrailingSlashes(address);
  return isSrt() || streamKey.empty() ? base : base + "/\u2022\u2022\u2022\u2022";
}

}  // namespace orbelle
