import { useEffect, useRef } from "react";
import { focusLost } from "../a11y/focus";
import type { RoomSnapshot } from "./RoomTracker";
import { roomMeta, roomTitle } from "./roomText";

export function RoomBlock({ room, email, onRefresh }: { room: RoomSnapshot; email: string | null; onRefresh: () => void }) {
  const detail = room.room;
  // While loading, the small refresh button gives way to a spinner and the big one is
  // disabled: when loading ends, the one pressed takes back the focus it lost.
  const small = useRef<HTMLButtonElement>(null);
  const big = useRef<HTMLButtonElement>(null);
  const pressed = useRef<"small" | "big" | null>(null);
  useEffect(() => {
    if (room.isLoading || !pressed.current) return;
    const which = pressed.current;
    pressed.current = null;
    if (focusLost()) (which === "big" ? big.current ?? small.current : small.current)?.focus();
  }, [room.isLoading]);
  const refresh = (which: "small" | "big") => () => {
    pressed.current = which;
    onRefresh();
  };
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
            onClick={refresh("small")}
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
            onClick={refresh("big")}
          >
            {room.isLoading ? "Refreshing…" : "Refresh"}
          </button>
        </>
      )}
    </div>
  );
}
