#pragma once

// What the backend API answers that the rest of the program sees: the error of an answer that is
// not a success, and the account.

#include <string>

#include "platform/error/error.h"

namespace tovlen::api {

// An HTTP answer outside 200..299 that ended a request.
struct Status {
  int Code = 0;
  std::string Title{};  // the "title" member of the answer's JSON body, when it has one

  // "api <code> <title>"; with an empty title the text ends with the blank.
  std::string Text() const { return "api " + std::to_string(Code) + " " + Title; }
  // This Status as an Error that carries it, so that callers can recognise it.
  tovlen::Error Error() const { return tovlen::Error::With(*this, Text()); }
};

// The account, as the backend describes its subscription.
struct Me {
  std::string Status{};      // the subscription status, "active" while access lasts
  std::string ExpiresAt{};   // empty when the backend gives none
  std::string GraceUntil{};  // empty when the backend gives none
};

}  // namespace tovlen::api
