/*
 * Mutators for the scope: tags and contexts are maps where a repeated key replaces the old value,
 * and breadcrumbs are a capped queue.
 */
#include "sentry/scope.h"

namespace corvane::sentry {

void Scope::SetTag(std::string_view key, std::string_view value) {
  tags_.insert_or_assign(std::string(key), std::string(value));
}

bool Scope::HasTag(std::string_view key) const { return tags_.find(key) != tags_.end(); }

void Scope::SetContext(std::string_view name, Context context) {
  contexts_.insert_or_assign(std::string(name), std::move(context));
}

void Scope::AddBreadcrumb(Breadcrumb crumb) {
  // At the cap the oldest crumb is popped first, so adding the 101st crumb evicts the first one.
  if (breadcrumbs_.size() == kMaxBreadcrumbs) breadcrumbs_.pop_front();
  breadcrumbs_.push_back(std::move(crumb));
}

}  // namespace corvane::sentry
