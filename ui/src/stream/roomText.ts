import type { RoomDetail } from "../api";

/** "· 1 / 8 person", "· 3 people"; null when the count is unknown. */
export function roomMeta(room: Pick<RoomDetail, "activeUsers" | "maxUsers">): string | null {
  if (room.activeUsers == null) return null;
  let text = "· " + room.activeUsers;
  if (room.maxUsers != null) text += " / " + room.maxUsers;
  return text + " " + (room.activeUsers === 1 ? "person" : "people");
}

export function roomTitle(room: Pick<RoomDetail, "roomName" | "roomCode">): string {
  return room.roomName ? room.roomName : room.roomCode;
}
