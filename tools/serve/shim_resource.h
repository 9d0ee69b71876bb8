// shim_resource.h - the JavaScript shim (tools/serve/hbbtv_shim.js),
// compiled into the tool.
#ifndef DSMCC_TOOLS_SERVE_SHIM_RESOURCE_H
#define DSMCC_TOOLS_SERVE_SHIM_RESOURCE_H

namespace dsmcc_tool {
namespace serve {

extern const char kHbbtvShim[];

}  // namespace serve
}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SERVE_SHIM_RESOURCE_H
