// lumeq_dsmcc_internal.h - everything of the manager that its own files use
// besides its interface: the nested classes, the guard, the URL reader and
// the state texts.
#ifndef DSMCC_MANAGER_LUMEQ_DSMCC_INTERNAL_H
#define DSMCC_MANAGER_LUMEQ_DSMCC_INTERNAL_H

#include "manager/dvb_url.h"
#include "manager/lumeq_dsmcc.h"
#include "manager/lumeq_stream_events.h"
#include "manager/object.h"
#include "manager/object_carousel.h"
#include "manager/scoped_lock.h"
#include "manager/state_texts.h"

#endif  // DSMCC_MANAGER_LUMEQ_DSMCC_INTERNAL_H
