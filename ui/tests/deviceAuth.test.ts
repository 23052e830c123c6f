import { describe, expect, it } from 'vitest';
import { readStoredRequest, writeStoredRequest, type DeviceAuthorization } from '../src/logic/deviceAuth';
import { KEYS, MemoryStore } from '../src/logic/storage';

const request: DeviceAuthorization = {
  mode: 'unlock',
  accountId: 'acc',
  vaultId: 'v-home',
  vaultPath: '/home/u/home.enc',
  firstTime: true,
  requestId: 'req-1',
  matchingNumber: '42',
  expiresAt: '2026-12-26T08:15:00Z',
  status: 'waiting_for_trusted_device',
  recoveryAvailableAt: '',
  recovery: '',
};
const before = Date.parse('2026-12-26T08:00:00Z');

describe('the request kept across a lock', () => {
  it('comes back whole until it expires, and goes when dropped', () => {
    const store = new MemoryStore();
    writeStoredRequest(store, request);
    expect(readStoredRequest(store, before)).toEqual(request);
    expect(readStoredRequest(store, Date.parse('2026-12-26T08:15:00Z'))).toBeNull();
    writeStoredRequest(store, null);
    expect(readStoredRequest(store, before)).toBeNull();
  });

  it.each([
    ['not JSON', '{'],
    ['a list', '[]'],
    ['no request id', JSON.stringify({ ...request, requestId: '' })],
    ['no vault id', JSON.stringify({ ...request, vaultId: 7 })],
    ['an unknown mode', JSON.stringify({ ...request, mode: 'other' })],
  ])('reads %s as no request', (_what, stored) => {
    expect(readStoredRequest(new MemoryStore({ [KEYS.deviceRequest]: stored }), before)).toBeNull();
  });

  it('reads unknown recovery and missing texts as empty', () => {
    const stored = JSON.stringify({ ...request, recovery: 'sms', status: 7, vaultPath: null });
    expect(readStoredRequest(new MemoryStore({ [KEYS.deviceRequest]: stored }), before)).toEqual({
      ...request,
      recovery: '',
      status: 'waiting_for_trusted_device',
      vaultPath: '',
    });
  });
});
