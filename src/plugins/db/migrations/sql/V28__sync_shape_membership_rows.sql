-- The rows of a shape membership move out of sync_shape_state's JSON into a
-- table of their own, so that a response touching ten rows reads and writes
-- those ten and the held ones, not the whole membership (about 1.6 MB for
-- 10,000 tagged rows). `entry` is the row's value as it stood under "rows";
-- `pending` says it holds deferred server work, which every response offers
-- again.
CREATE TABLE sync_shape_membership_row (
    user_id UUID NOT NULL,
    shape_key TEXT NOT NULL,
    row_id TEXT NOT NULL,
    entry JSONB NOT NULL,
    pending BOOLEAN NOT NULL,
    PRIMARY KEY (user_id, shape_key, row_id),
    FOREIGN KEY (user_id, shape_key) REFERENCES sync_shape_state (user_id, shape_key) ON DELETE CASCADE
);
CREATE INDEX sync_shape_membership_row_pending_idx ON sync_shape_membership_row (user_id, shape_key) WHERE pending;

-- Stored memberships whose rows are all objects move now. Any other stored
-- form (a JSON string, a row that is not an object) stays where it is: the
-- application still reads it there, with the same errors, and moves it the
-- next time it changes.
WITH movable AS (
    SELECT user_id, shape_key, membership -> 'rows' AS rows FROM sync_shape_state
    WHERE jsonb_typeof(membership) = 'object' AND jsonb_typeof(membership -> 'rows') = 'object'
      AND NOT EXISTS (SELECT 1 FROM jsonb_each(membership -> 'rows') AS r WHERE jsonb_typeof(r.value) <> 'object')
), moved AS (
    INSERT INTO sync_shape_membership_row (user_id, shape_key, row_id, entry, pending)
    SELECT movable.user_id, movable.shape_key, r.key, r.value,
           (r.value ? 'pending_value') OR coalesce(r.value -> 'pending_delete' = 'true'::jsonb, false)
    FROM movable, jsonb_each(movable.rows) AS r
)
UPDATE sync_shape_state AS state SET membership = state.membership - 'rows'
FROM movable WHERE state.user_id = movable.user_id AND state.shape_key = movable.shape_key;
