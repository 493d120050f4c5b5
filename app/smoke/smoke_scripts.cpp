/*
 * Supplies the JavaScript that the window evaluates for the self-check: two fixed scripts and one
 * built from a list of paths.
 */
#include "smoke/smoke_scripts.hpp"

#include "stavel/base/json.hpp"

namespace stavel::smoke {

// Each id leaves the map before its callback runs, so the callback can request the next frame, and
// cancelling a frame that already ran does nothing.
std::string_view smoke_frame_timer_script() {
  static constexpr std::string_view script =
      "(()=>{let n=0;const t=new Map();"
      "window.requestAnimationFrame=c=>{const i=++n;"
      "t.set(i,setTimeout(()=>{t.delete(i);c(performance.now())},16));return i};"
      "window.cancelAnimationFrame=i=>{const h=t.get(i);"
      "if(h!==undefined){clearTimeout(h);t.delete(i)}}})();";
  return script;
}

std::string_view smoke_driver_loader_script() {
  // A failed log call is dropped: reporting it would only log again.
  static constexpr std::string_view script =
      "(()=>{const invoke=window.webkit.messageHandlers.invoke;"
      "const text=v=>{try{return String(v)}catch(e){return Object.prototype.toString.call(v)}};"
      "const log=(level,message)=>{try{invoke.postMessage({cmd:\"smoke_log\",args:{level,message:text(message)}})"
      ".catch(()=>{})}catch(e){}};"
      "const traced=v=>v&&v.stack?v.stack:v;"
      "window.addEventListener(\"error\",e=>log(\"error\",e.error&&e.error.stack?e.error.stack:e.message));"
      "window.addEventListener(\"unhandledrejection\",e=>log(\"error\",traced(e.reason)));"
      "for(const level of[\"warn\",\"error\"]){const original=console[level].bind(console);"
      "console[level]=(...args)=>{original(...args);log(level,args.map(a=>text(traced(a))).join(\" \"))}}"
      "const s=document.createElement(\"script\");s.src=\"smoke.js\";"
      "s.onerror=()=>log(\"error\",\"smoke.js did not load\");document.head.appendChild(s)})()";
  return script;
}

// The paths travel as JSON, which escapes quotes and backslashes, so a file name cannot end the
// string early. A file name may hold bytes that are not UTF-8; the replace handler turns them into
// U+FFFD where dump would otherwise throw. On a page without the hook the script does nothing.
std::string file_drop_script(const std::vector<std::string>& paths) {
  Json drop = {{"kind", "drop"}, {"paths", paths}};
  return "window.__stavelFileDrop&&window.__stavelFileDrop(" +
         drop.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
}

}  // namespace stavel::smoke
