/*
 * Walks a tree of Caddy routes as a request would and returns the handler chains it may run
 * through. resolveAll starts with one state and lets run follow it; where a matcher cannot be
 * decided, run takes the route and leaves a copy of the state, stepping past that route, for a
 * later turn. Each state carries its own position, path and used groups, so a rewrite on one
 * branch never affects another. The predicates that tell answering handlers from passing ones
 * decide where a chain stops. Steps point into the caller's routes, which must outlive the chains.
 */
#include "resolver.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "caddy_tree.h"

namespace routelark {

namespace {

// The path a rewrite leaves: a prefix or suffix stripped, or a URI without
// placeholders; anything else is unknown from here on.
void applyRewrite(const json::Value& h, Request& req) {
  if (!req.pathUnknownBecause.empty())
    return;
  for (const json::Member& m : h.asObject()) {
    const std::string& v = m.value.asString();
    if (m.key == keys::kHandler) {
      continue;
    } else if (m.key == "strip_path_prefix" &&
               v.find('{') == std::string::npos) {
      // With prefix "/api", "/api/users" becomes "/users", while "/apis" becomes "s" and gets its
      // slash back below.
      if (foldCase(req.path).starts_with(foldCase(v)))
        req.path.erase(0, v.size());
      if (!req.path.starts_with("/"))
        req.path.insert(0, "/");
    } else if (m.key == "uri" && v.find('{') == std::string::npos &&
               v.starts_with("/")) {
      req.path = v.substr(0, v.find('?'));
    } else {
      // Any other member, or a value with a placeholder, ends up here. The mark stays for the rest
      // of the chain, and later rewrites return early.
      req.pathUnknownBecause = "rewrite";
    }
  }
}

// One level of the walk: a route list and the place in it. `slot` is the next handler to run and
// counts only while `inRoute` is set.
struct Frame {
  const json::Value* routes;
  std::size_t route = 0;
  std::size_t slot = 0;
  bool inRoute = false;
  const std::vector<std::size_t>* only = nullptr;
  std::size_t pos = 0;  // in `only`

  // With `only` = {2, 5} the frame visits routes 2 and 5, then SIZE_MAX, which lies past every
  // list and so ends the frame.
  void start() {
    if (only != nullptr)
      route = only->empty() ? SIZE_MAX : only->front();
  }
  void advance() {
    if (only == nullptr) {
      ++route;
      return;
    }
    ++pos;
    route = pos < only->size() ? (*only)[pos] : SIZE_MAX;
  }
};

struct State {
  std::vector<Frame> frames;
  Chain chain;
  Request req;
  std::vector<std::string> groups;
};

std::vector<const json::Value*> outerOf(const std::vector<Frame>& frames) {
  std::vector<const json::Value*> out;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i)
    out.push_back(&frames[i].routes->asArray()[frames[i].route]);
  return out;
}

// The position of the last frame's route (and `slot`) in configuration
// order; an outer frame's slot has moved past its subroute handler.
std::vector<std::size_t> positionOf(const std::vector<Frame>& frames,
                                    std::size_t slot) {
  // Pairs of route and handler index, outermost first. If outer route 2 entered a subroute at
  // handler 1, its slot is now 2; with inner route 0 and slot 3 the result is {2, 1, 0, 3}.
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    out.push_back(frames[i].route);
    out.push_back(frames[i].slot - 1);
  }
  out.push_back(frames.back().route);
  out.push_back(slot);
  return out;
}

Step stepAt(Step::Kind kind, const json::Value* handler,
            const std::vector<Frame>& frames, std::size_t slot,
            std::string why) {
  const Frame& f = frames.back();
  return Step{kind,
              handler,
              &f.routes->asArray()[f.route],
              f.routes,
              f.route,
              slot,
              outerOf(frames),
              std::move(why),
              positionOf(frames, slot)};
}

// Runs one state to its end; forks go to `pending` while `forks` lasts.
void run(State& s, std::vector<State>& pending, std::size_t& forks) {
  while (!s.frames.empty()) {
    Frame& f = s.frames.back();
    const json::Array& list = f.routes->asArray();
    if (!f.inRoute) {
      if (f.route >= list.size()) {
        // Back in the outer frame, the walk resumes at the handler after the subroute. When the
        // outermost frame goes, the chain ends without an answer.
        s.frames.pop_back();
        continue;
      }
      const json::Value& route = list[f.route];
      if (!route.isObject() || surelyMisses(route, s.req)) {
        f.advance();
        continue;
      }
      std::string why;
      // A server entry's routes are matched on copies: a route read from
      // bytes and left unbuilt is written back by copying its bytes.
      Match m;
      if (s.frames.size() == 1 && json::UnbuiltView(route)) {
        // The copy is gone after the match: no long host list of it is
        // kept.
        Request bare = s.req;
        bare.hosts = nullptr;
        m = matchRoute(json::Value(route), bare, &why);
      } else {
        m = matchRoute(route, s.req, &why);
      }
      // Only the first matching route of a group runs. The names last for the whole chain, across
      // subroute levels.
      const std::string& group = route[keys::kGroup].asString();
      if (m == Match::kNo ||
          (!group.empty() && std::find(s.groups.begin(), s.groups.end(),
                                       group) != s.groups.end())) {
        f.advance();
        continue;
      }
      if (m == Match::kUnknown) {
        if (why.empty())
          why = "unknown";
        // Only the first undecided reason is kept; set before the copy below, it reaches both
        // branches.
        if (s.chain.dependsOn.empty())
          s.chain.dependsOn = why;
        if (forks == 0) {
          s.chain.cut = true;
          return;
        }
        --forks;
        // Copied before the assume step and the group name are added: the branch that skips this
        // route must not record it as taken, and may still enter a later route of the same group.
        State other = s;
        other.frames.back().advance();
        pending.push_back(std::move(other));
        s.chain.steps.push_back(
            stepAt(Step::Kind::kAssume, nullptr, s.frames, 0, why));
      }
      if (!group.empty())
        s.groups.push_back(group);
      f.inRoute = true;
      f.slot = 0;
      continue;
    }
    const json::Value& route = list[f.route];
    const json::Array& handle = route[keys::kHandle].asArray();
    if (f.slot >= handle.size()) {
      // A terminal route ends the whole chain, even from inside a subroute, without marking it
      // answered.
      if (route[keys::kTerminal].asBool())
        return;
      f.inRoute = false;
      f.advance();
      continue;
    }
    // Advanced before the handler runs, because a subroute leaves this frame at once and
    // positionOf counts on the slot being one past it.
    std::size_t slot = f.slot++;
    const json::Value& h = handle[slot];
    if (!h.isObject())
      continue;
    if (isHandler(h, keys::kSubroute)) {
      const json::Value* routes = &h[keys::kRoutes];
      // May reallocate `frames` and leave `f` dangling, so nothing may use `f` between here and
      // the next turn of the loop.
      s.frames.push_back(Frame{routes});
      continue;
    }
    s.chain.steps.push_back(stepAt(Step::Kind::kRun, &h, s.frames, slot, ""));
    if (isHandler(h, keys::kRewrite))
      applyRewrite(h, s.req);
    if (!passesOn(h)) {
      s.chain.answered = true;
      return;
    }
  }
}

}  // namespace

// Ignores matchers, so true means that some request could stop in this route, not that each one
// does. It recurses through subroutes and, by way of passesOn, into the response routes of
// proxies.
bool mayAnswer(const json::Value& route) {
  if (route[keys::kTerminal].asBool())
    return true;
  for (const json::Value& h : route[keys::kHandle].asArray()) {
    if (!h.isObject())
      continue;
    if (isHandler(h, keys::kSubroute)) {
      for (const json::Value& r : h[keys::kRoutes].asArray()) {
        if (r.isObject() && mayAnswer(r))
          return true;
      }
      continue;
    }
    if (!passesOn(h))
      return true;
  }
  return false;
}

bool isGateProxy(const json::Value& handler) {
  if (!isHandler(handler, keys::kReverseProxy))
    return false;
  // forward_auth: the upstream's 2xx answer runs handle_response routes that
  // only copy headers, and the request goes on to the next handler.
  for (const json::Value& r : handler["handle_response"].asArray()) {
    bool answers = false;
    for (const json::Value& h : r["routes"].asArray())
      answers = answers || mayAnswer(h);
    // One entry whose routes cannot answer is enough, and an entry with an empty route list
    // counts. Without entries the proxy is taken to answer by itself.
    if (!answers)
      return true;
  }
  return false;
}

// A handler not listed counts as answering, an unknown one included. Subroutes are not listed
// either, so run and mayAnswer deal with them before asking here.
bool passesOn(const json::Value& handler) {
  static const char* const kPassing[] = {
      "headers",    "authentication", "encode",
      "vars",       "rewrite",        "request_body",
      "map",        "push",           "templates",
      "intercept",  "tracing",        "log_append",
      "log_filter", "metrics",        "copy_response_headers"};
  const std::string& kind = handler[keys::kHandler].asString();
  for (const char* k : kPassing) {
    if (kind == k)
      return true;
  }
  return isGateProxy(handler);
}

// Looks through nested subroutes and ignores matchers, as mayAnswer does.
bool rewrites(const json::Value& route) {
  for (const json::Value& h : route[keys::kHandle].asArray()) {
    if (isHandler(h, keys::kRewrite))
      return true;
    for (const json::Value& r : h[keys::kRoutes].asArray()) {
      if (isHandler(h, keys::kSubroute) && rewrites(r))
        return true;
    }
  }
  return false;
}

std::vector<Chain> resolveAll(const json::Value& routes, const Request& request,
                              std::size_t limit,
                              const std::vector<std::size_t>* only) {
  std::vector<Chain> out;
  std::vector<State> pending;
  // The budget is shared by all branches, and each fork adds one chain: a limit of 3 allows 2
  // forks and at most 3 chains. A limit of 0 acts like 1, where the first undecided route cuts the
  // chain.
  std::size_t forks = limit > 0 ? limit - 1 : 0;
  State first;
  first.frames.push_back(Frame{&routes});
  // Restricts the outermost list alone; frames of subroutes visit all their routes.
  first.frames.back().only = only;
  first.frames.back().start();
  first.req = request;
  pending.push_back(std::move(first));
  // Depth first: the chain that takes every undecided route comes first.
  while (!pending.empty()) {
    // Moved out first, since run appends to `pending` and a reference into it could dangle.
    State s = std::move(pending.back());
    pending.pop_back();
    run(s, pending, forks);
    out.push_back(std::move(s.chain));
  }
  return out;
}

}  // namespace routelark
