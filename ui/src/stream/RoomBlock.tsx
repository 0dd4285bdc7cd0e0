import { useEffect, useRef } from "react";
import { focusLost } from "../a11y/focus";
import type { RoomSnapshot } from "./RoomTracker";
import { roomMeta, roomTitle } from "./roomText";

export function RoomBlock({ room, email, onRefresh }: { room: RoomSnapshot; email: string | null; onRefresh: () => void }) {
  const detail = room.room;
  // While loading, the small refresh button gives way to a spinner and the big one is
  // disabled: the one that had the focus then (pressed, or reached by Tab) takes it back after.
  const small = useRef<HTMLButtonElement>(null);
  const big = useRef<HTMLButtonElement>(null);
  const held = useRef<"small" | "big" | null>(null);
  if (room.isLoading && typeof document !== "undefined") {
    // Read before this render's changes reach the page, while the button still has the focus.
    const active = document.activeElement;
    if (active && active === small.current) held.current = "small";
    else if (active && active === big.current) held.current = "big";
  }
  useEffect(() => {
    if (room.isLoading || !held.current) return;
    const which = held.current;
    held.current = null;
    if (focusLost()) (which === "big" ? big.current ?? small.current : small.current)?.focus();
  }, [room.isLoading]);
  return (
    <div className="room-block">
      <div className="room-header">
        <span className="room-label">{email ? "Room · " + email : "Room"}</span>
        {room.isLoading ? (
          <span className="room-spinner" aria-hidden="true" />
        ) : (
          <button
            ref={small}
            type="button"
            className="room-refresh"
            title="Refresh"
            aria-label="Refresh room"
            onClick={onRefresh}
          >
            ↻
          </button>
        )}
      </div>
      {detail ? (
        <>
          <div className="room-title-row">
            <span className="room-title">{roomTitle(detail)}</span>
            {roomMeta(detail) ? <span className="room-meta">{roomMeta(detail)}</span> : null}
            {detail.isPublic ? <span className="room-meta">· public</span> : null}
          </div>
          {detail.host?.displayName ? <div className="room-sub">Hosted by {detail.host.displayName}</div> : null}
          {detail.description ? <div className="room-sub">{detail.description}</div> : null}
          <div className="room-code selectable">{detail.roomCode}</div>
        </>
      ) : room.roomCode ? (
        <div className="room-title room-mono selectable">{room.roomCode}</div>
      ) : (
        <>
          <div className="room-sub">{room.isLoading ? "Loading…" : room.error ?? "Not in a room."}</div>
          <button
            ref={big}
            type="button"
            className="room-refresh-big"
            disabled={room.isLoading}
            onClick={onRefresh}
          >
            {room.isLoading ? "Refreshing…" : "Refresh"}
          </button>
        </>
      )}
    </div>
  );
}
