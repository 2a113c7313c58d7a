/* SPDX-License-Identifier: GPL-2.0-only */
/* Tracepoints of the vorn driver: what each client does with which handle, and how it ends. */
#undef TRACE_SYSTEM
/* Defines trace events that store plain integers when they fire and format them only when the
   trace is read. Events with the same fields share an event class, and the client and handle
   numbers link the lines of one handle's life. vorn_main.c defines CREATE_TRACE_POINTS before
   including this header, which generates the event bodies there; that must happen in just one
   source file. The closing include of define_trace.h reads the header again, so it stays outside
   the guard. */
#define TRACE_SYSTEM vorn

#if !defined(VORN_TRACE_H) || defined(TRACE_HEADER_MULTI_READ)
#define VORN_TRACE_H

#include <linux/tracepoint.h>

/* The one event that carries the object number; later lines give only client and h, and are tied
   to an object through this one. */
TRACE_EVENT(vorn_create,
	    TP_PROTO(u32 client, u32 h, u32 object),
	    TP_ARGS(client, h, object),
	    TP_STRUCT__entry(__field(u32, client)
			     __field(u32, h)
			     __field(u32, object)),
	    TP_fast_assign(__entry->client = client;
			   __entry->h = h;
			   __entry->object = object;),
	    TP_printk("client=%u h=%u object=%u", __entry->client, __entry->h,
		      __entry->object)
);

/* A command on one handle that ends with a status and a result. */
DECLARE_EVENT_CLASS(vorn_status_class,
		    TP_PROTO(u32 client, u32 h, s32 status, int ret),
		    TP_ARGS(client, h, status, ret),
		    TP_STRUCT__entry(__field(u32, client)
				     __field(u32, h)
				     __field(s32, status)
				     __field(int, ret)),
		    TP_fast_assign(__entry->client = client;
				   __entry->h = h;
				   __entry->status = status;
				   __entry->ret = ret;),
		    TP_printk("client=%u h=%u status=%d ret=%d", __entry->client,
			      __entry->h, __entry->status, __entry->ret)
);

/* The prototype and arguments must match the class's, whose assign and print code this event uses. */
DEFINE_EVENT(vorn_status_class, vorn_signal,
	     TP_PROTO(u32 client, u32 h, s32 status, int ret),
	     TP_ARGS(client, h, status, ret));

TRACE_EVENT(vorn_wait_begin,
	    TP_PROTO(u32 client, u32 h, u64 timeout),
	    TP_ARGS(client, h, timeout),
	    TP_STRUCT__entry(__field(u32, client)
			     __field(u32, h)
			     __field(u64, timeout)),
	    TP_fast_assign(__entry->client = client;
			   __entry->h = h;
			   __entry->timeout = timeout;),
	    TP_printk("client=%u h=%u timeout=%llu", __entry->client, __entry->h,
		      __entry->timeout)
);

/* vorn_object_wait returns 0 for an expired wait too and shows the expiry only in the status, so
   both values matter when telling outcomes apart. */
DEFINE_EVENT(vorn_status_class, vorn_wait_end,
	     TP_PROTO(u32 client, u32 h, s32 status, int ret),
	     TP_ARGS(client, h, status, ret));

/* The cookie tells apart several registrations on one handle. */
DECLARE_EVENT_CLASS(vorn_reg_class,
		    TP_PROTO(u32 client, u32 h, u64 cookie, s32 status),
		    TP_ARGS(client, h, cookie, status),
		    TP_STRUCT__entry(__field(u32, client)
				     __field(u32, h)
				     __field(u64, cookie)
				     __field(s32, status)),
		    TP_fast_assign(__entry->client = client;
				   __entry->h = h;
				   __entry->cookie = cookie;
				   __entry->status = status;),
		    TP_printk("client=%u h=%u cookie=0x%llx status=%d", __entry->client,
			      __entry->h, __entry->cookie, __entry->status)
);

/* Arm: status 0, or the object's when it was signalled already. */
DEFINE_EVENT(vorn_reg_class, vorn_reg_arm,
	     TP_PROTO(u32 client, u32 h, u64 cookie, s32 status),
	     TP_ARGS(client, h, cookie, status));
DEFINE_EVENT(vorn_reg_class, vorn_reg_complete,
	     TP_PROTO(u32 client, u32 h, u64 cookie, s32 status),
	     TP_ARGS(client, h, cookie, status));
/* A deregister, or the client's release: no record. */
DEFINE_EVENT(vorn_reg_class, vorn_reg_cancel,
	     TP_PROTO(u32 client, u32 h, u64 cookie, s32 status),
	     TP_ARGS(client, h, cookie, status));
/* Same fields as a completion, but a separate event, so it can be enabled or filtered alone. */
DEFINE_EVENT(vorn_reg_class, vorn_reg_timeout,
	     TP_PROTO(u32 client, u32 h, u64 cookie, s32 status),
	     TP_ARGS(client, h, cookie, status));

/* The generated call is trace_vorn_release, so it does not clash with the file operation
   vorn_release. */
TRACE_EVENT(vorn_release,
	    TP_PROTO(u32 client, u32 h, int ret),
	    TP_ARGS(client, h, ret),
	    TP_STRUCT__entry(__field(u32, client)
			     __field(u32, h)
			     __field(int, ret)),
	    TP_fast_assign(__entry->client = client;
			   __entry->h = h;
			   __entry->ret = ret;),
	    TP_printk("client=%u h=%u ret=%d", __entry->client, __entry->h,
		      __entry->ret)
);

#endif /* VORN_TRACE_H */

#undef TRACE_INCLUDE_PATH
/* Taken relative to the directory of define_trace.h, so the build must have this header's
   directory on its include path. */
#define TRACE_INCLUDE_PATH .
#undef TRACE_INCLUDE_FILE
/* Without this, define_trace.h would fall back to TRACE_SYSTEM and include vorn.h, the driver's
   other header. It must follow any renaming of this header. */
#define TRACE_INCLUDE_FILE vorn_trace
#include <trace/define_trace.h>
