import { describe, expect, it } from "vitest";
import {
  deviceCodeReady,
  emailCodeReady,
  emailReady,
  normalizeDeviceCode,
} from "../src/session/deviceCode";

describe("normalizeDeviceCode", () => {
  it.each([
    ["abc234", "ABC234"],
    ["abc-234", "ABC234"],
    [" a b c 2 3 4 ", "ABC234"],
    ["Ab.C_2/34", "ABC234"],
    ["äbc234", "BC234"], // non-ASCII letters are dropped, not folded
    ["", ""],
  ])("%j → %j", (input, out) => expect(normalizeDeviceCode(input)).toBe(out));
});

describe("enabling conditions", () => {
  it.each([
    ["abc-234", false, true],
    ["ABC 234", false, true],
    ["abc23", false, false], // five
    ["abc2345", false, false], // seven
    ["abc-234", true, false], // busy
  ])("headset code %j busy=%s → %s", (code, busy, ready) => expect(deviceCodeReady(code, busy)).toBe(ready));

  it.each([
    ["me@corvel.app", false, true],
    ["me@corvel", false, false], // no full stop
    [".@", false, true], // both characters, any order
    ["me.corvel.app", false, false],
    ["me@corvel.app", true, false],
  ])("email %j busy=%s → %s", (email, busy, ready) => expect(emailReady(email, busy)).toBe(ready));

  it.each([
    ["12345", false, false],
    ["123456", false, true],
    ["1234567", false, true], // no upper bound
    ["  1234", false, true], // not trimmed
    ["123456", true, false],
  ])("e-mailed code %j busy=%s → %s", (code, busy, ready) => expect(emailCodeReady(code, busy)).toBe(ready));
});
