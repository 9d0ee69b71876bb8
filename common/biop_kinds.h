// biop_kinds.h - BIOP object kinds (ISO/IEC 13818-6 clause 11.3, TR 101 202
// table 4.4): the big-endian value of the four objectKind bytes, the way every
// layer of the project compares them. The public header repeats them as
// DSMCC_KIND_* for browsers and hosts.
#ifndef DSMCC_COMMON_BIOP_KINDS_H
#define DSMCC_COMMON_BIOP_KINDS_H

#define BIOP_KIND_SRG 0x73726700u /* "srg" service gateway */
#define BIOP_KIND_DIR 0x64697200u /* "dir" directory */
#define BIOP_KIND_FIL 0x66696C00u /* "fil" file */
#define BIOP_KIND_STR 0x73747200u /* "str" stream */
#define BIOP_KIND_STE 0x73746500u /* "ste" stream event */

#endif  // DSMCC_COMMON_BIOP_KINDS_H
