import { QueryClient, type QueryKey } from "@tanstack/react-query";

// The view-data cache: a loaded result is fresh for 30 s, a failed load is retried
// once, and invalidating a key prefix reloads every shown view under it.

export const VIEW_FRESH_MS = 30_000;

export function createViewCache(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { staleTime: VIEW_FRESH_MS, retry: 1, refetchOnWindowFocus: false },
      mutations: { retry: 0 },
    },
  });
}

/** The one cache of the running interface. */
export const viewCache = createViewCache();

/**
 * Marks every result whose key begins with `prefix` stale (everything without a
 * prefix); results in use by a shown screen load again at once.
 */
export function invalidateViews(prefix?: QueryKey, cache: QueryClient = viewCache): Promise<void> {
  return prefix === undefined ? cache.invalidateQueries() : cache.invalidateQueries({ queryKey: prefix });
}
