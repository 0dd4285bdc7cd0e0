import type { RoomSnapshot } from "./RoomTracker";
import { roomMeta, roomTitle } from "./roomText";

export function RoomBlock({ room, email, onRefresh }: { room: RoomSnapshot; email: string | null; onRefresh: () => void }) {
  const detail = room.room;
  return (
    <div className="room-block">
      <div className="room-header">
        <span className="room-label">{email ? "Room · " + email : "Room"}</span>
        {room.isLoading ? (
          <span className="room-spinner" aria-label="Loading" />
        ) : (
          <button type="button" className="room-refresh" title="Refresh" onClick={onRefresh}>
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
          <button type="button" className="room-refresh-big" disabled={room.isLoading} onClick={onRefresh}>
            {room.isLoading ? "Refreshing…" : "Refresh"}
          </button>
        </>
      )}
    </div>
  );
}
