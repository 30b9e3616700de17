export const AUTH_STORAGE_KEY: string;

export interface AccountRecordOptions {
  businessId: string;
  businessName?: string;
  currency?: string;
  refreshToken?: string;
  user?: { id?: string; email?: string; name?: string };
  role?: string;
  permissions?: readonly string[];
  deviceId?: string;
}

export interface PersistedAccount {
  version: 0;
  state: {
    refreshToken: string;
    role: string;
    permissions: string[];
    user: { id?: string; email?: string; name?: string };
    business: { id: string; name: string; currency: string };
    deviceId?: string;
  };
}

export function accountRecord(options: AccountRecordOptions): PersistedAccount;
export function accountRecordText(options: AccountRecordOptions): string;
