#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "apiserver/admin/delayed_calls.h"
#include "apiserver/admin/login_limiter.h"
#include "apiserver/admin/session.h"
#include "apiserver/server/engine.h"
#include "apiserver/service/operator_sessions.h"
#include "apiserver/service/operator_views.h"
#include "apiserver/service/reminders.h"

// The operators' pages under /admin/, on when [admin] token is set.
namespace wxnotice::apiserver::admin {

// When the reminder job fires next, by the scheduler's clock.
using NextFiring = std::function<std::chrono::system_clock::time_point()>;

// What the pages share: the reads behind them, the signed-out sessions,
// the reminder job that carries out the operators' retries and cancels,
// the session keys of the token, the sign-in limiter and the scheduler's
// next firing (without one: second 30 of the process's clock, as the
// scheduler keeps it). Outlives the engine it is routed on.
struct Site {
  Site(const service::OperatorViews& reads, const service::OperatorSessions& signed_out,
       const service::Reminders& job, std::string_view admin_token, NextFiring scheduler_next = nullptr);

  const service::OperatorViews& views;
  const service::OperatorSessions& sessions;
  const service::Reminders& reminders;
  NextFiring next_firing;
  SessionKeys keys;
  LoginLimiter limiter;
  DelayedCalls delayed;  // the sign-in answers the limiter holds back
};

// Registers the pages and their JSON endpoints on engine:
//   GET  /admin/style.css, GET and POST /admin/login, POST /admin/logout,
//   GET  /admin/ (overview), /admin/types, /admin/messages,
//        /admin/messages/{id}, /admin/runs,
//   POST /admin/messages/{id} (retry a recipient, cancel the message),
//   GET  /admin/api/overview, /admin/api/types, /admin/api/messages,
//        /admin/api/messages/{id}, /admin/api/runs.
// Everything but the stylesheet and the sign-in needs a session.
void RouteAdmin(server::Engine& engine, Site& site);

}  // namespace wxnotice::apiserver::admin
